#include "http/h1_input.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace ostrel::http::detail {

InputReader::InputReader(Conn& c, std::function<void()> onEnd)
    : c_(c), onEnd_(std::move(onEnd)), dataEv_(c.worker.ioc.get_executor()), spaceEv_(c.worker.ioc.get_executor()) {}

std::size_t InputReader::room() const {
  if (discard_) return scratch().size();
  std::size_t cap = wantData_ ? std::max(wantLimit_, kReadAhead) : kReadAhead;
  return cap > pending() ? cap - pending() : 0;
}

void InputReader::start() {
  parkAsked_ = false;
  if (running_ || ended_) return;
  running_ = true;
  asio::co_spawn(c_.worker.ioc, run(c_.shared_from_this()), asio::detached);
}

void InputReader::park() {
  parkAsked_ = true;
  if (inWait_ && !waitCancelled_) {
    waitCancelled_ = true;
    c_.t.cancelWaits();
  }
}

asio::awaitable<void> InputReader::run([[maybe_unused]] std::shared_ptr<Conn> self) {
  running_ = true;
  bool parking = false;
  std::size_t dropped = 0;
  while (!c_.t.closed()) {
    std::size_t want = room();
    if (want == 0) {
      paused_ = true;
      co_await spaceEv_.wait();
      paused_ = false;
      continue;
    }
    auto buf = scratch();
    error_code ec;
    std::size_t n = c_.t.tryRead(buf.data(), std::min(want, buf.size()), ec);
    if (n > 0 && discard_) {
      // Dropped bytes wake nobody; a peer that sends faster than they are
      // dropped must not keep the loop from its other connections and timers.
      dropped += n;
      if (dropped >= kReadAhead) {
        dropped = 0;
        co_await asio::post(c_.worker.ioc, asio::use_awaitable);
      }
      continue;
    }
    if (n > 0) {
      in_.append(buf.data(), n);
      dataEv_.notify();
      if (!c_.t.drained()) continue;
      // A request usually arrives whole: wait for the next bytes rather than
      // ask the kernel again for what it does not have yet.
      ec = asio::error::would_block;
    }
    if (ec == asio::error::would_block) {
      parking = parkAsked_;
      if (parking) break;
      inWait_ = true;
      ec = co_await c_.t.waitRead();
      inWait_ = false;
      if (!ec) {
        waitCancelled_ = false;  // it had completed before park() came
        continue;
      }
      // An abort of our own is no end: the park may have been called off
      // before this resumed (a request came first), and then reading goes on.
      if (std::exchange(waitCancelled_, false) && ec == asio::error::operation_aborted && !c_.t.closed()) {
        if (!parkAsked_) continue;
        parking = true;
      }
    }
    break;
  }
  running_ = false;
  if (parking) {
    // Everything the kernel had is in in_.
    dataEv_.notify();
    co_return;
  }
  ended_ = true;
  if (onEnd_) onEnd_();
  dataEv_.notify();
}

void InputReader::consume(std::size_t n) {
  if (n == 0) return;
  // An offset, not an erase per request: many small pipelined requests must
  // not cost a copy of the whole buffer each.
  off_ += n;
  if (off_ == in_.size()) {
    in_.clear();
    off_ = 0;
  } else if (off_ >= kReadAhead / 2) {
    in_.erase(0, off_);
    off_ = 0;
  }
  if (paused_ && room() > 0) spaceEv_.notify();
}

asio::awaitable<void> InputReader::waitData(std::size_t limit) {
  wantData_ = true;
  wantLimit_ = limit;
  if (paused_ && room() > 0) spaceEv_.notify();
  co_await dataEv_.wait();
  wantData_ = false;
  wantLimit_ = kReadAhead;
}

void InputReader::discardAll() {
  discard_ = true;
  in_.clear();
  off_ = 0;
  if (paused_) spaceEv_.notify();
}

void InputReader::shrink() {
  if (in_.capacity() > kReadAhead) release();
}

void InputReader::release() {
  if (pending() > 0) return;
  std::string().swap(in_);
  off_ = 0;
}

void InputReader::wake() {
  dataEv_.notify();
  spaceEv_.notify();
}

}  // namespace ostrel::http::detail
