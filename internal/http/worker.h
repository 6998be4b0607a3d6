// The per-loop worker of the server, the state every loop shares, and the
// coarse tick that looks after the worker's connections.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <unordered_set>

#include "http/server.h"

namespace ostrel::http::detail {

using Clock = std::chrono::steady_clock;

class Conn;

/// Server-wide state, fixed once serving starts.
struct Shared {
  Handler handler;
  QuickHandler quick;  // may be empty
  ServerOptions opt;
  SSL_CTX* ssl = nullptr;
  std::atomic<int> live{0};  // connections alive on every loop

  /// The time deadlines are kept in: opt.clock's, or the steady clock's.
  Clock::time_point now() const { return opt.clock ? opt.clock() : Clock::now(); }
};

/// When a worker gives freed memory back to the system. Connections that come
/// and go leave freed memory in the thread's allocator cache and in pages
/// between live connections: it goes back at most once a second while there is
/// such churn, and once more after the first second without any.
class ReleasePolicy {
 public:
  /// Connections opened or closed in one second that are worth giving memory
  /// back for at once.
  static constexpr int kBurst = 256;

  /// A connection was opened or closed.
  void noteChurn() { ++churn_; }
  /// Called once a second: whether to give freed memory back now.
  bool secondPassed() {
    const int churn = churn_;
    churn_ = 0;
    if (churn >= kBurst || (churn == 0 && churned_)) {
      churned_ = false;
      return true;
    }
    if (churn > 0) churned_ = true;
    return false;
  }

 private:
  int churn_ = 0;         // connections opened or closed in this second
  bool churned_ = false;  // some came or went since memory was last given back
};

/// One event loop and the connections pinned to it (touched on its thread only).
struct Worker {
  // Declared before the loop so that handlers destroyed with the loop (and the
  // connections they keep alive) still find it.
  std::unordered_set<Conn*> conns;
  ReleasePolicy release;
  bool draining = false;
  unsigned ticks = 0;  // ticks seen, counted towards the ReleasePolicy's second
  asio::io_context ioc{1};
};

/// How often a worker looks for connections past their deadline: one coarse
/// timer per loop instead of a timer per connection.
inline constexpr auto kTick = std::chrono::milliseconds(100);
/// Ticks in a second, the period of the ReleasePolicy.
inline constexpr auto kTicksPerSecond = static_cast<unsigned>(std::chrono::seconds(1) / kTick);

/// Closes the worker's connections whose deadline is at or before now; the
/// others get the chance to trim what they hold while idle.
void expireConns(Worker& w, Clock::time_point now);

}  // namespace ostrel::http::detail
