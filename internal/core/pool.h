// Private to the core client: the calls of one client on one event loop, and
// the connections that serve them.
//
// Each event loop (io_context) keeps, per client, a pool of keep-alive
// HTTP/1.1 connections to the core, used only from that loop's thread, so
// nothing here locks. The pool knows a connection by its public face only
// (core/pool_conn.h); the one to the core is core/upstream_conn.h. One timer per
// pool serves every call's deadline: a pool's calls share one time-out, so
// their deadlines come in the order the calls started.
//
// Before any of that, a call takes a slot of the loop's part of the budget of
// calls in flight (Limits in core/client.h): a captive-portal call that finds
// none free fails at once, a /v1 call waits for one, in arrival order, within
// its time-out. The slot is given back when the call ends, and goes straight
// to the first waiter whose time is not up.
//
// Bounds per loop and client: at most kMaxOpen connections (connecting ones
// included); beyond that callers wait, in order, within their time-out, for a
// connection to come free. At most kMaxIdle stay open unused. A call that
// failed on a reused connection before any of its answer came (the core may
// have closed that connection meanwhile) is sent once more, on a new one,
// when it is idempotent.
//
// The pool's own waits (the connections' armed reads, the deadline timer) do
// not keep the loop running; a call in flight holds the loop's work instead.
// So a loop with idle connections only, and nothing else to do, still runs
// out.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/call.h"
#include "core/client.h"
#include "core/pool_conn.h"
#include "core/upstream.h"

namespace ostrel::core::detail {

namespace asio = boost::asio;

inline constexpr std::size_t kMaxOpen = kMaxConnectionsPerLoop;
inline constexpr std::size_t kMaxIdle = kMaxIdleConnectionsPerLoop;

/// Makes a new connection (not yet open) that reports to events.
using ConnFactory = std::function<std::shared_ptr<PoolConn>(ConnEvents& events)>;

/// The pool of one client on one loop.
class Pool final : public ConnEvents {
 public:
  Pool(asio::io_context& ioc, std::shared_ptr<const Upstream> t, ConnFactory connect);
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

  // ConnEvents.
  void answered(PoolConn& k, Call& c, bool reusable) override;
  void failed(PoolConn& k, Call& c, Failure why, std::string text, bool retryable) override;
  void dropped(PoolConn& k) override { forget(k); }

 private:
  void start(Call& c, asio::any_completion_handler<void()> h);
  void admit(Call& c);
  void grant(Call& c);
  void refuse(Call& c);
  void giveBack(Call& c);
  void acquire(Call& c);
  void openFor(Call& c);
  void assign(PoolConn& k, Call& c);
  void release(PoolConn& k);
  void forget(PoolConn& k);
  void fail(Call& c, Failure why, std::string text, bool retryable);
  /// Ends c; its caller resumes later on the loop, or at once when now.
  void complete(Call& c, bool now = false);
  void armTimer();
  void onTimer();
  void sweepCancelled();

  asio::io_context::executor_type exec_;
  std::shared_ptr<const Upstream> t_;
  ConnFactory connect_;
  asio::steady_timer timer_;
  bool timerArmed_ = false;
  Call* head_ = nullptr;
  Call* tail_ = nullptr;
  std::deque<Call*> waiters_;  // for a connection, oldest first
  std::size_t slots_ = 0;      // this loop's part of the budget
  std::size_t capportSlots_ = 0;
  std::size_t inflight_ = 0;  // slots held
  std::size_t capportInflight_ = 0;
  std::deque<Call*> queued_;     // /v1 calls waiting for a slot, oldest first
  std::vector<PoolConn*> idle_;  // most recently used last
  std::vector<std::shared_ptr<PoolConn>> all_;
  bool down_ = false;
  int starting_ = 0;  // start() is on the stack: a call that ends now must not resume its caller inline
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
  Pool& get(const std::shared_ptr<const Upstream>& t);

 private:
  void shutdown() override;
  asio::io_context& ioc_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Pool>> pools_;
};

}  // namespace ostrel::core::detail
