// Private to the core client: the transport under detail::exchange.
//
// Each event loop (io_context) keeps, per client, a pool of keep-alive
// HTTP/1.1 connections to the core, used only from that loop's thread, so
// nothing here locks. A warm exchange costs one write and one read:
//
//  - every open connection keeps one read armed, idle or not; on an idle
//    connection it notices at once when the core closes it (or sends anything
//    unasked), and the connection is dropped then, not at its next use;
//  - the answer is parsed as it arrives (AnswerParser), and the connection
//    goes back to the pool when the answer was read whole and the core keeps
//    it open;
//  - one timer per pool serves every call's deadline: a pool's calls share one
//    time-out, so their deadlines come in the order the calls started.
//
// Before any of that, a call takes a slot of the loop's part of the budget of
// calls in flight (Limits in core/client.h): a captive-portal call that finds
// none free fails at once, a /v1 call waits for one, in arrival order, within
// its time-out. The slot is given back when the call ends, and goes straight
// to the first waiter whose time is not up.
//
// Bounds per loop and client: at most kMaxOpen connections (connecting ones
// included); beyond that callers wait, in order, within their time-out, for a
// connection to come free. At most kMaxIdle stay open unused.
//
// The pool's own waits (the armed reads, the deadline timer) do not keep the
// loop running; a call in flight holds the loop's work instead. So a loop
// with idle connections only, and nothing else to do, still runs out.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "core/answer.h"
#include "core/client.h"
#include "core/route.h"

namespace ostrel::core::detail {

namespace asio = boost::asio;

inline constexpr std::size_t kMaxOpen = kMaxConnectionsPerLoop;
inline constexpr std::size_t kMaxIdle = kMaxIdleConnectionsPerLoop;

/// What every loop's pool of one client shares; never changed after make.
struct Transport {
  Route route;
  std::chrono::nanoseconds timeout{0};  // zero or less: none
  std::shared_ptr<asio::ssl::context> tls;
  std::uint64_t id = 0;
  Limits limits;
  /// Pools made so far (one per loop): the next one's index in the split.
  mutable std::atomic<unsigned> loopsSeen{0};

  /// Builds the TLS settings of an https route (the platform's trust store
  /// through OpenSSL's default verify paths, TLS 1.2 at least).
  static Result<std::shared_ptr<const Transport>> make(Route r, std::chrono::nanoseconds timeout, Limits limits = {});
  /// Loop `index`'s part of the budget: (slots, of which the captive portal's).
  std::pair<std::size_t, std::size_t> share(unsigned index) const;
};

class Conn;
class Pool;

/// One exchange, owned by its caller until it completes.
struct Call {
  // In: the whole request, and how to treat the answer.
  std::string request;
  bool idempotent = false;
  bool wantBody = true;  // keep a 2xx body (else read at most kErrorBodyCap of it)
  bool head = false;     // a HEAD request: the answer has no body
  bool capport = false;  // for the captive portal: never waits for the budget

  // Out.
  bool failed = false;
  std::string failure;
  int status = 0;
  std::string body;

  // The pool's.
  std::optional<asio::any_completion_handler<void()>> handler;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::cancellation_slot slot;
  std::chrono::steady_clock::time_point deadline;
  Call* prev = nullptr;  // the pool's calls in flight, oldest first
  Call* next = nullptr;
  Conn* conn = nullptr;
  std::optional<AnswerParser> parser;
  bool cancelled = false;
  bool waiting = false;
  bool holdsSlot = false;  // a slot of the budget
  bool queued = false;     // waiting for one
  bool fresh = false;      // a reused connection failed: only a new one will do
  bool reused = false;     // the current connection served an earlier call
  bool gotByte = false;    // some of the answer arrived
};

/// The pool of one client on one loop.
class Pool {
 public:
  Pool(asio::io_context& ioc, std::shared_ptr<const Transport> t);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  template <class Token>
  auto exchange(Call& c, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this, &c](auto handler) { start(c, asio::any_completion_handler<void()>(std::move(handler))); }, token);
  }

  /// Figures for tests.
  std::size_t openCount() const { return all_.size(); }
  std::size_t idleCount() const { return idle_.size(); }
  std::size_t inFlight() const { return inflight_; }
  std::size_t slots() const { return slots_; }
  std::size_t capportSlots() const { return capportSlots_; }

  void shutdown();
  /// Keeps a TLS session (SSL_SESSION*, owned from now on) for the next connection.
  void keepSession(void* session);

 private:
  friend class Conn;

  void start(Call& c, asio::any_completion_handler<void()> h);
  void admit(Call& c);
  void grant(Call& c);
  void refuse(Call& c);
  void giveBack(Call& c);
  void acquire(Call& c);
  void openFor(Call& c);
  void assign(Conn& k, Call& c, bool reused);
  void release(Conn& k);
  void forget(Conn& k);
  void fail(Call& c, std::string text, bool retryable);
  void complete(Call& c);
  void armTimer();
  void onTimer();
  void sweepCancelled();

  asio::io_context::executor_type exec_;
  std::shared_ptr<const Transport> t_;
  asio::steady_timer timer_;
  bool timerArmed_ = false;
  Call* head_ = nullptr;
  Call* tail_ = nullptr;
  std::deque<Call*> waiters_;
  std::size_t slots_ = 0;  // this loop's part of the budget
  std::size_t capportSlots_ = 0;
  std::size_t inflight_ = 0;  // slots held
  std::size_t capportInflight_ = 0;
  std::deque<Call*> queued_;  // /v1 calls waiting for a slot, oldest first
  std::vector<Conn*> idle_;   // most recently used last
  std::vector<std::shared_ptr<Conn>> all_;
  void* session_ = nullptr;  // SSL_SESSION of the last TLS connection, for resumption
  bool down_ = false;
};

/// The pools of one loop, one per client.
class Pools : public asio::execution_context::service {
 public:
  using key_type = Pools;
  static asio::execution_context::id id;

  explicit Pools(asio::io_context& ctx);
  ~Pools() override;

  /// The pools of the loop behind ex; null when ex does not run on an io_context.
  static Pools* of(const asio::any_io_executor& ex);
  Pool& get(const std::shared_ptr<const Transport>& t);

 private:
  void shutdown() override;
  asio::io_context& ioc_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Pool>> pools_;
};

}  // namespace ostrel::core::detail
