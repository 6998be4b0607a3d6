// Pieces shared by the HTTP/1.1 and HTTP/2 sides of the server: the per-loop
// worker, the connection with its deadline, and small helpers.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "http/request.h"
#include "http/server.h"
#include "http/transport.h"

namespace ostrel::http::detail {

using Clock = std::chrono::steady_clock;

class Conn;

/// Server-wide state, fixed once serving starts.
struct Shared {
  Handler handler;
  ServerOptions opt;
  SSL_CTX* ssl = nullptr;
  std::atomic<int> live{0};  // connections alive on every loop
};

/// One event loop and the connections pinned to it (touched on its thread only).
struct Worker {
  // Declared before the loop so that handlers destroyed with the loop (and the
  // connections they keep alive) still find it.
  std::unordered_set<Conn*> conns;
  int churn = 0;         // connections opened or closed here in this second
  bool churned = false;  // some came or went since memory was last given back
  bool draining = false;
  asio::io_context ioc{1};
};

/// How often a worker looks for connections past their deadline: one coarse
/// timer per loop instead of a timer per connection.
inline constexpr auto kTick = std::chrono::milliseconds(100);

/// How long a shutdown waits for a request that may already be on its way to
/// a connection with none in progress: a client cannot know the connection is
/// closing, and its request may still be in flight, or held back in its own
/// send queue until its last handshake message is acknowledged.
inline constexpr auto kShutdownGrace = std::chrono::milliseconds(500);

/// Closes the worker's connections whose deadline has passed.
void expireConns(Worker& w);

/// The protocol half of a connection.
class Session {
 public:
  virtual ~Session() = default;
  virtual asio::awaitable<void> serve() = 0;
  /// Graceful stop: idle after a short grace, in-flight after their answers.
  /// May come before serve(), which then starts with it.
  virtual void beginShutdown() = 0;
  /// The deadline passed: cancel whatever still runs.
  virtual void cut() = 0;
  /// The connection's deadline passed. A session that can deal with it short
  /// of closing (HTTP/2 resets only the streams past their own) does so, sets
  /// the next deadline and returns true; false closes the connection.
  virtual bool onDeadline() { return false; }
  /// Called every kTick: a session idle since before the last tick gives back
  /// what an idle connection need not hold, so that a busy one does not pay
  /// for giving it back and taking it again on every request.
  virtual void trimIdle() {}
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket s, Worker& w, Shared& sh);
  ~Conn();

  /// Handshake, protocol choice, then serving until the connection ends;
  /// self keeps the connection alive for as long as it runs.
  asio::awaitable<void> run(std::shared_ptr<Conn> self);
  /// Runs run() on the worker's loop, cancellable through cancelRunning().
  static void start(const std::shared_ptr<Conn>& c);
  /// Cancels what run() waits on now (an HTTP/1.1 handler runs inside it).
  void cancelRunning() { cancel_.emit(asio::cancellation_type::terminal); }

  /// A deadline after which the connection is closed (checked every kTick);
  /// Clock::time_point::max() for none.
  void setDeadline(Clock::time_point t) { deadline_ = t; }
  Clock::time_point deadline() const { return deadline_; }
  /// At a shutdown, with no request in progress: the connection closes once
  /// kShutdownGrace has passed without one. Asked again, the moment does not
  /// move; a request that arrives sets its own deadlines.
  void graceAtShutdown() {
    const Clock::time_point until = Clock::now() + kShutdownGrace;
    if (until < deadline_) deadline_ = until;
  }
  /// The deadline passed.
  void expire();
  /// The worker's tick: see Session::trimIdle.
  void trimIdle() {
    if (session_) session_->trimIdle();
  }
  Clock::time_point after(std::chrono::nanoseconds d) const {
    return d.count() > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(d) : Clock::time_point::max();
  }
  void closeNow();
  void beginShutdown();
  void cut();

  Transport t;
  Worker& worker;
  Shared& shared;
  tcp::endpoint remote;
  std::string remoteAddr;
  /// HTTP/2 without TLS and ALPN (prior knowledge); only the fuzz harness sets it.
  bool priorKnowledgeH2 = false;

 private:
  Clock::time_point deadline_ = Clock::time_point::max();
  asio::cancellation_signal cancel_;
  std::unique_ptr<Session> session_;
  bool stopping_ = false;
};

std::unique_ptr<Session> makeH1(Conn& c);
std::unique_ptr<Session> makeH2(Conn& c);

/// "a.b.c.d:port" or "[v6]:port".
std::string endpointText(const tcp::endpoint& ep);

/// The Date header value for now, cached per second and thread.
std::string_view httpDate();

/// A diagnostics line on standard error, headed by the local date and time.
void diag(std::string_view msg);

/// A per-thread scratch buffer for reads.
std::span<char> scratch();

/// Parses a request-target into the request's target, rawPath, path and
/// rawQuery; false when it is malformed (a bad escape included).
bool parseTarget(std::string_view target, bool connect, Request& r);

/// Reason phrase for a status line.
std::string_view statusText(int code);

/// Whether a status may carry a body.
inline bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

/// Buffers one answer.
class BufferedWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (status == 0) status = (s < 100 || s > 999) ? 500 : s;
  }
  void write(std::string_view b) override {
    if (status == 0) status = 200;
    body.append(b);
  }
  int finalStatus() const { return status ? status : 200; }

  Headers headers;
  int status = 0;
  std::string body;
};

/// A one-waiter wake-up flag built on a timer: wait() returns once notify()
/// ran after the wait began, or on cancellation.
class Event {
 public:
  explicit Event(const asio::any_io_executor& ex) : t_(ex, Clock::time_point::max()) {}
  asio::awaitable<void> wait();
  void notify() { t_.cancel(); }

 private:
  asio::steady_timer t_;
};

}  // namespace ostrel::http::detail
