#include "core/pool.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_executor.hpp>

#include <algorithm>
#include <tuple>

#include "core/upstream_conn.h"
#include "metrics/metrics.h"

namespace ostrel::core::detail {

namespace {

// Less time left than this, a call waiting for the budget is not sent.
constexpr auto kLastMoment = std::chrono::milliseconds(25);

std::string timeoutText(std::chrono::nanoseconds t) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t).count();
  return "core call timed out after " + std::to_string(ms) + " ms";
}

}  // namespace

Pool::Pool(asio::io_context& ioc, std::shared_ptr<const Upstream> t, ConnFactory connect)
    : exec_(ioc.get_executor()), t_(std::move(t)), connect_(std::move(connect)), timer_(ioc) {
  std::tie(slots_, capportSlots_) = t_->share(t_->loopsSeen.fetch_add(1, std::memory_order_relaxed));
}

Pool::~Pool() { shutdown(); }

void Pool::shutdown() {
  if (down_) return;
  down_ = true;
  // Handlers go last: destroying one may destroy the caller's frame, and with
  // it the Call.
  std::vector<asio::any_completion_handler<void()>> orphans;
  for (Call* c = head_; c != nullptr;) {
    Call* n = c->next;
    c->slot.clear();
    if (c->handler) orphans.push_back(std::move(*c->handler));
    c->handler.reset();
    c->work.reset();
    c->prev = c->next = nullptr;
    c->conn = nullptr;
    if (c->holdsSlot) metrics::Registry::global().coreSlotReturned();
    c->holdsSlot = false;
    c->wait = Call::Wait::None;
    c = n;
  }
  head_ = tail_ = nullptr;
  waiters_.clear();
  queued_.clear();
  inflight_ = capportInflight_ = 0;
  idle_.clear();
  for (auto& k : all_) k->close();
  all_.clear();
  timer_.cancel();
  orphans.clear();
}

void Pool::start(Call& c, asio::any_completion_handler<void()> h) {
  c.handler.emplace(std::move(h));
  c.work.emplace(exec_);
  c.prev = tail_;
  c.next = nullptr;
  (tail_ != nullptr ? tail_->next : head_) = &c;
  tail_ = &c;
  if (t_->timed()) {
    c.deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(t_->timeout);
    armTimer();
  }
  c.slot = asio::get_associated_cancellation_slot(*c.handler);
  if (c.slot.is_connected()) {
    // Runs inside the canceller's emit: only note it, act on the loop later.
    c.slot.assign([this, &c](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none || c.cancelled) return;
      c.cancelled = true;
      asio::post(exec_, [this] { sweepCancelled(); });
    });
  }
  ++starting_;
  admit(c);
  --starting_;
}

void Pool::admit(Call& c) {
  const bool free = inflight_ < slots_ && queued_.empty();
  if (free && (!c.capport || capportInflight_ < capportSlots_)) {
    grant(c);
    return;
  }
  if (c.capport) {
    refuse(c);
    return;
  }
  metrics::Registry::global().coreBudgetQueued(metrics::CoreRouteClass::V1);
  c.wait = Call::Wait::Budget;
  queued_.push_back(&c);
}

void Pool::grant(Call& c) {
  c.holdsSlot = true;
  ++inflight_;
  if (c.capport) ++capportInflight_;
  metrics::Registry::global().coreSlotTaken();
  acquire(c);
}

void Pool::refuse(Call& c) {
  metrics::Registry::global().coreBudgetRefused(c.capport ? metrics::CoreRouteClass::Capport
                                                          : metrics::CoreRouteClass::V1);
  fail(c, Failure::Busy, std::string(kCoreBusy), false);
}

// A call ended: its slot goes to the first waiter with time left; those
// without are refused on the way (their deadlines come first). A waiter whose
// time is all but up is refused too: the calls share one time-out, so one that
// ends at its deadline would otherwise hand its slot to a waiter that started
// just after it, only for that one to time out at the core a moment later.
void Pool::giveBack(Call& c) {
  c.holdsSlot = false;
  --inflight_;
  if (c.capport) --capportInflight_;
  metrics::Registry::global().coreSlotReturned();
  const auto now = std::chrono::steady_clock::now();
  while (!queued_.empty() && inflight_ < slots_ && !down_) {
    Call& w = *queued_.front();
    if (t_->timed() && w.deadline - now < kLastMoment) {
      refuse(w);  // takes it off the queue
      continue;
    }
    queued_.pop_front();
    w.wait = Call::Wait::None;
    grant(w);
  }
}

void Pool::acquire(Call& c) {
  if (!c.fresh && !idle_.empty()) {
    PoolConn* k = idle_.back();
    idle_.pop_back();
    assign(*k, c);
    return;
  }
  if (all_.size() >= kMaxOpen && c.fresh && !idle_.empty()) {
    // Make room: the oldest idle connection goes.
    forget(*idle_.front());
  }
  if (all_.size() < kMaxOpen) {
    openFor(c);
    return;
  }
  c.wait = Call::Wait::Connection;
  waiters_.push_back(&c);
}

void Pool::openFor(Call& c) {
  std::shared_ptr<PoolConn> k = connect_(*this);
  all_.push_back(k);
  c.conn = k.get();
  k->open(c);
}

void Pool::assign(PoolConn& k, Call& c) {
  c.conn = &k;
  k.send(c);
}

// k served its call to the end and may serve another.
void Pool::release(PoolConn& k) {
  if (Call* c = k.call()) c->conn = nullptr;
  if (!waiters_.empty()) {
    Call* w = waiters_.front();
    if (w->fresh) {
      forget(k);  // makes room, and opens a connection for that waiter
      return;
    }
    waiters_.pop_front();
    w->wait = Call::Wait::None;
    assign(k, *w);
    return;
  }
  if (idle_.size() >= kMaxIdle) {
    forget(k);
    return;
  }
  idle_.push_back(&k);
  k.rest();
}

void Pool::forget(PoolConn& k) {
  auto keep = k.shared_from_this();
  if (k.state() == PoolConn::State::Idle) idle_.erase(std::find(idle_.begin(), idle_.end(), &k));
  k.close();
  auto it = std::find(all_.begin(), all_.end(), keep);
  if (it == all_.end()) return;
  *it = std::move(all_.back());
  all_.pop_back();
  // A slot came free: the first waiter whose time is not up gets a new
  // connection (the timer fails the others).
  if (waiters_.empty() || all_.size() >= kMaxOpen || down_) return;
  auto w0 = waiters_.begin();
  if (t_->timed()) {
    // Deadlines come in queue order: skip the ones that have passed.
    auto now = std::chrono::steady_clock::now();
    while (w0 != waiters_.end() && (*w0)->deadline <= now) ++w0;
    if (w0 == waiters_.end()) return;
  }
  Call* w = *w0;
  waiters_.erase(w0);
  w->wait = Call::Wait::None;
  openFor(*w);
}

// An answer comes in from a connection's read, which touches nothing of its
// call once it has reported: the caller may resume at once, without a trip
// through the loop's queue. Not so while start() is on the stack (the
// caller's coroutine is still suspending), nor outside the loop's thread.
void Pool::answered(PoolConn& k, Call& c, bool reusable) {
  if (reusable) {
    release(k);
  } else {
    c.conn = nullptr;
    forget(k);
  }
  complete(c, starting_ == 0 && exec_.running_in_this_thread());
}

void Pool::failed(PoolConn& /*k*/, Call& c, Failure why, std::string text, bool retryable) {
  fail(c, why, std::move(text), retryable);
}

void Pool::fail(Call& c, Failure why, std::string text, bool retryable) {
  if (PoolConn* k = c.conn) {
    c.conn = nullptr;
    forget(*k);
  }
  if (retryable && !c.fresh && !c.cancelled) {
    // The request may never have reached the core: once more, on a new connection.
    c.fresh = true;
    acquire(c);
    return;
  }
  c.failure = why;
  c.failureText = std::move(text);
  complete(c);
}

void Pool::complete(Call& c, bool now) {
  if (c.wait == Call::Wait::Connection) waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &c));
  if (c.wait == Call::Wait::Budget) queued_.erase(std::find(queued_.begin(), queued_.end(), &c));
  c.wait = Call::Wait::None;
  (c.prev != nullptr ? c.prev->next : head_) = c.next;
  (c.next != nullptr ? c.next->prev : tail_) = c.prev;
  c.prev = c.next = nullptr;
  c.slot.clear();
  asio::any_completion_handler<void()> h = std::move(*c.handler);
  c.handler.reset();
  auto resume = [h = std::move(h)]() mutable {
    auto ex = asio::get_associated_executor(h, asio::system_executor());
    asio::dispatch(ex, [h = std::move(h)]() mutable { std::move(h)(); });
  };
  if (!now) {
    // Through the loop: the caller may start its next call at once, and the
    // code that got here may still be at work on the pool.
    asio::post(exec_, std::move(resume));
    c.work.reset();
    if (c.holdsSlot) giveBack(c);
    return;
  }
  // The caller may end c's life: everything of c is done with first. The
  // loop's work is held until the caller has run.
  asio::executor_work_guard<asio::io_context::executor_type> hold(exec_);
  c.work.reset();
  if (c.holdsSlot) giveBack(c);
  resume();
}

void Pool::armTimer() {
  if (timerArmed_ || head_ == nullptr || down_) return;
  timerArmed_ = true;
  timer_.expires_at(head_->deadline);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    exec_.on_work_started();
    timerArmed_ = false;
    if (ec != asio::error::operation_aborted) onTimer();
  });
  exec_.on_work_finished();
}

void Pool::onTimer() {
  auto now = std::chrono::steady_clock::now();
  while (head_ != nullptr && head_->deadline <= now) {
    if (head_->wait == Call::Wait::Budget) {
      refuse(*head_);
    } else {
      fail(*head_, Failure::Timeout, timeoutText(t_->timeout), false);
    }
  }
  armTimer();
}

void Pool::sweepCancelled() {
  for (Call* c = head_; c != nullptr;) {
    Call* n = c->next;
    if (c->cancelled) {
      fail(*c, Failure::Cancelled, "context canceled", false);
      n = head_;  // failing may have changed the list; start over
    }
    c = n;
  }
}

asio::execution_context::id Pools::id;

Pools::Pools(asio::io_context& ctx) : asio::execution_context::service(ctx), ioc_(ctx) {
  // The services behind the pools' sockets, timers and resolvers must exist
  // before this one, so they outlive the objects held here.
  asio::ip::tcp::socket probeSocket(ctx);
  asio::steady_timer probeTimer(ctx);
  asio::ip::tcp::resolver probeResolver(ctx);
}

Pools::~Pools() { shutdown(); }

void Pools::shutdown() {
  for (auto& [tid, p] : pools_) p->shutdown();
}

Pools* Pools::of(const asio::any_io_executor& ex) {
  asio::io_context* ioc = nullptr;
  if (const auto* e = ex.target<asio::io_context::executor_type>()) {
    ioc = &e->context();
  } else if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    ioc = &s->get_inner_executor().context();
  }
  if (ioc == nullptr) return nullptr;
  return &asio::use_service<Pools>(*ioc);
}

Pool& Pools::get(const std::shared_ptr<const Upstream>& t) {
  auto& slot = pools_[t->id];
  if (!slot) {
    // The pool's connections share its last TLS session.
    auto sessions = std::make_shared<SessionCache>();
    auto ex = ioc_.get_executor();
    slot = std::make_unique<Pool>(ioc_, t, [ex, t, sessions](ConnEvents& events) -> std::shared_ptr<PoolConn> {
      return std::make_shared<UpstreamConn>(events, ex, t, sessions);
    });
  }
  return *slot;
}

}  // namespace ostrel::core::detail
