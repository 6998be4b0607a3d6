// The pool's bookkeeping over connections the test drives by hand: when a
// connection opens, answers, fails or goes away is the test's to say.
#include "core/pool.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::core::detail {
namespace {

using namespace std::chrono_literals;

class FakeConn final : public PoolConn {
 public:
  explicit FakeConn(ConnEvents& events) : events_(&events) {}

  std::vector<std::string> sent;  // the requests sent on it, in order

  // The dial ended well: the call is sent.
  void connected() { send(*call()); }
  void answer(bool reusable) {
    Call& c = *call();
    c.status = 200;
    c.body = "{}";
    events_->answered(*this, c, reusable);
  }
  void fail(bool retryable) { events_->failed(*this, *call(), Failure::Transport, "broken", retryable); }
  void drop() { events_->dropped(*this); }

 private:
  void onOpen() override {}
  void onSend(Call& c) override { sent.push_back(c.request); }
  void onRest() override {}
  void onClose() override {}

  ConnEvents* events_;
};

// A pool whose every connection is a FakeConn, and calls whose ends are noted.
class Rig {
 public:
  explicit Rig(std::chrono::nanoseconds timeout = 0s, Limits limits = {}) {
    auto [t, err] = Upstream::make(DialTarget{}, timeout, limits);
    EXPECT_FALSE(err) << err.text();
    pool_ = std::make_unique<Pool>(ioc_, t, [this](ConnEvents& events) {
      auto k = std::make_shared<FakeConn>(events);
      conns.push_back(k);
      return k;
    });
  }
  ~Rig() { pool_.reset(); }

  /// Starts a call whose request is name.
  Call& start(const std::string& name, bool idempotent = false, bool capport = false,
              asio::cancellation_signal* cancel = nullptr) {
    Call& c = calls_.emplace_back();
    c.request = name;
    c.idempotent = idempotent;
    c.capport = capport;
    auto done = [this, &c] { ended.push_back(c.failed() ? c.request + ": " + c.failureText : c.request); };
    if (cancel != nullptr) {
      pool_->exchange(c, asio::bind_cancellation_slot(cancel->slot(), done));
    } else {
      pool_->exchange(c, done);
    }
    return c;
  }
  /// Runs what is due now (the completions the pool posts).
  void settle() {
    ioc_.restart();
    ioc_.poll();
  }
  void runFor(std::chrono::milliseconds d) {
    ioc_.restart();
    ioc_.run_for(d);
  }
  Pool& pool() { return *pool_; }

  std::vector<std::shared_ptr<FakeConn>> conns;  // every connection made, in order
  std::vector<std::string> ended;                // "request" or "request: failure", in the order calls ended

 private:
  asio::io_context ioc_;
  std::deque<Call> calls_;
  std::unique_ptr<Pool> pool_;
};

std::string name(std::size_t i) { return "c" + std::to_string(i); }

TEST(Pool, OpenConnectionsBoundedAndWaitersServedInOrder) {
  Rig rig;
  const std::size_t n = kMaxOpen + 3;
  for (std::size_t i = 0; i < n; ++i) rig.start(name(i));
  ASSERT_EQ(rig.conns.size(), kMaxOpen);
  EXPECT_EQ(rig.pool().openCount(), kMaxOpen);
  for (auto& k : rig.conns) k->connected();

  // A connection that may serve again goes to the first waiter; one that may
  // not, or that failed, makes room for a new connection for the next.
  rig.conns[0]->answer(true);
  rig.conns[1]->answer(false);
  rig.conns[2]->fail(false);
  rig.settle();
  EXPECT_EQ(rig.conns[0]->sent, (std::vector<std::string>{"c0", name(kMaxOpen)}));
  EXPECT_EQ(rig.conns[1]->state(), PoolConn::State::Closed);
  EXPECT_EQ(rig.conns[2]->state(), PoolConn::State::Closed);
  ASSERT_EQ(rig.conns.size(), kMaxOpen + 2);
  EXPECT_EQ(rig.conns[kMaxOpen]->call()->request, name(kMaxOpen + 1));
  EXPECT_EQ(rig.conns[kMaxOpen + 1]->call()->request, name(kMaxOpen + 2));
  EXPECT_EQ(rig.ended, (std::vector<std::string>{"c0", "c1", "c2: broken"}));
  EXPECT_EQ(rig.pool().openCount(), kMaxOpen);

  // Everything answered: at most kMaxIdle stay open, the rest are closed.
  for (auto& k : rig.conns) {
    if (k->state() == PoolConn::State::Connecting) k->connected();
    if (k->state() == PoolConn::State::Busy) k->answer(true);
  }
  rig.settle();
  EXPECT_EQ(rig.ended.size(), n);
  EXPECT_EQ(rig.pool().idleCount(), kMaxIdle);
  EXPECT_EQ(rig.pool().openCount(), kMaxIdle);
  EXPECT_EQ(rig.pool().inFlight(), 0u);

  // An idle connection the core closes is gone from the pool at once.
  for (auto& k : rig.conns) {
    if (k->state() == PoolConn::State::Idle) {
      k->drop();
      break;
    }
  }
  EXPECT_EQ(rig.pool().idleCount(), kMaxIdle - 1);
  EXPECT_EQ(rig.pool().openCount(), kMaxIdle - 1);
}

// A call whose reused connection failed before the answer began (the
// connection says whether that was so) goes once more, on a connection of its
// own, never on another idle one.
TEST(Pool, StaleConnectionRetriedOnceOnANewOne) {
  struct Case {
    const char* name;
    bool retryable;
    bool failAgain;
    std::size_t conns;  // made in all
    std::vector<std::string> ended;
  };
  const Case cases[] = {
      {"retried, answered", true, false, 3, {"a", "b", "c"}},
      {"retried once only", true, true, 3, {"a", "b", "c: broken"}},
      {"not retryable", false, false, 2, {"a", "b", "c: broken"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rig rig;
    rig.start("a");
    rig.start("b");
    for (auto& k : rig.conns) k->connected();
    rig.conns[0]->answer(true);
    rig.conns[1]->answer(true);
    rig.settle();
    ASSERT_EQ(rig.pool().idleCount(), 2u);
    rig.start("c", true);
    ASSERT_EQ(rig.conns.size(), 2u);  // the most recently used idle one
    ASSERT_EQ(rig.conns[1]->sent.back(), "c");
    rig.conns[1]->fail(tc.retryable);
    if (rig.conns.size() == 3) {
      rig.conns[2]->connected();
      EXPECT_EQ(rig.conns[2]->sent, std::vector<std::string>{"c"});
      if (tc.failAgain) {
        rig.conns[2]->fail(true);
      } else {
        rig.conns[2]->answer(true);
      }
    }
    rig.settle();
    EXPECT_EQ(rig.conns.size(), tc.conns);
    EXPECT_EQ(rig.conns[0]->sent, std::vector<std::string>{"a"});  // still idle, untouched
    EXPECT_EQ(rig.conns[0]->state(), PoolConn::State::Idle);
    EXPECT_EQ(rig.ended, tc.ended);
  }
}

// Calls share one time-out: in flight, a call then fails with the time-out
// and its connection is closed; waiting for the budget, it is refused.
TEST(Pool, DeadlinesEndCallsInOrder) {
  Rig rig(60ms, {1, 50, 0});
  rig.start("a");
  rig.start("b");
  ASSERT_EQ(rig.conns.size(), 1u);  // b waits for the budget
  rig.conns[0]->connected();
  rig.runFor(30ms);
  EXPECT_TRUE(rig.ended.empty());
  rig.runFor(200ms);
  EXPECT_EQ(rig.ended, (std::vector<std::string>{"a: core call timed out after 60 ms", "b: core busy"}));
  EXPECT_EQ(rig.conns.size(), 1u);
  EXPECT_EQ(rig.conns[0]->state(), PoolConn::State::Closed);
  EXPECT_EQ(rig.pool().openCount(), 0u);
  EXPECT_EQ(rig.pool().inFlight(), 0u);

  // A call waiting for a connection gets the first that comes free when the
  // calls before it time out.
  Rig full(200ms);
  for (std::size_t i = 0; i < kMaxOpen; ++i) full.start(name(i));
  full.runFor(100ms);
  full.start("late");
  EXPECT_EQ(full.conns.size(), kMaxOpen);
  full.runFor(150ms);
  EXPECT_EQ(full.ended.size(), kMaxOpen);
  ASSERT_EQ(full.conns.size(), kMaxOpen + 1);
  ASSERT_NE(full.conns.back()->call(), nullptr);
  EXPECT_EQ(full.conns.back()->call()->request, "late");
}

TEST(Pool, CancellationEndsOnlyTheCancelledCall) {
  // Before the rigs: a call's slot refers to its signal until the call ends.
  asio::cancellation_signal inFlight, waiting, sig;
  Rig rig(0s, {1, 50, 0});
  rig.start("a", false, false, &inFlight);
  rig.start("b", false, false, &waiting);  // waits for the budget
  rig.start("c");
  rig.conns[0]->connected();
  waiting.emit(asio::cancellation_type::terminal);
  rig.settle();
  EXPECT_EQ(rig.ended, std::vector<std::string>{"b: context canceled"});
  inFlight.emit(asio::cancellation_type::terminal);
  rig.settle();
  EXPECT_EQ(rig.ended, (std::vector<std::string>{"b: context canceled", "a: context canceled"}));
  EXPECT_EQ(rig.conns[0]->state(), PoolConn::State::Closed);
  // c got the slot, on a new connection.
  ASSERT_EQ(rig.conns.size(), 2u);
  rig.conns[1]->connected();
  EXPECT_EQ(rig.conns[1]->sent, std::vector<std::string>{"c"});

  // A call cancelled while its connection fails is not sent again.
  Rig retry;
  retry.start("d");
  retry.conns[0]->connected();
  retry.conns[0]->answer(true);
  retry.settle();
  retry.start("e", true, false, &sig);
  sig.emit(asio::cancellation_type::terminal);
  retry.conns[0]->fail(true);
  retry.settle();
  EXPECT_EQ(retry.conns.size(), 1u);
  EXPECT_EQ(retry.ended, (std::vector<std::string>{"d", "e: broken"}));
}

TEST(Pool, BudgetRefusesTheCaptivePortalAndQueuesV1) {
  Rig rig(0s, {4, 50, 0});
  EXPECT_EQ(rig.pool().slots(), 4u);
  EXPECT_EQ(rig.pool().capportSlots(), 2u);
  rig.start("p1", false, true);
  rig.start("p2", false, true);
  rig.start("p3", false, true);  // beyond the captive portal's share
  rig.start("v1");
  rig.start("v2");
  rig.start("v3");  // beyond the whole budget: waits
  rig.start("p4", false, true);
  rig.settle();
  EXPECT_EQ(rig.ended, (std::vector<std::string>{"p3: core busy", "p4: core busy"}));
  EXPECT_EQ(rig.pool().inFlight(), 4u);
  ASSERT_EQ(rig.conns.size(), 4u);
  for (auto& k : rig.conns) k->connected();

  // A slot given back goes to the first waiter, here on the connection that
  // came free.
  rig.conns[0]->answer(true);
  rig.settle();
  EXPECT_EQ(rig.conns[0]->sent, (std::vector<std::string>{"p1", "v3"}));
  EXPECT_EQ(rig.pool().inFlight(), 4u);
  for (auto& k : rig.conns) {
    if (k->state() == PoolConn::State::Busy) k->answer(true);
  }
  rig.settle();
  EXPECT_EQ(rig.pool().inFlight(), 0u);
  EXPECT_EQ(rig.ended.size(), 7u);
}

}  // namespace
}  // namespace ostrel::core::detail
