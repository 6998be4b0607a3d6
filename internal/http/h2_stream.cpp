/*
 * Keeps the streams of one HTTP/2 connection in a vector sorted by id, and lets a handler read a
 * stream's request body from the DATA buffered in it. H2Body::read drains Stream::in and, while
 * the stream is open, reports the bytes taken to the WritePump. When nothing is buffered it waits
 * on the stream's Event, then looks again. StreamTable counts header bytes per stream and across
 * the connection, and keeps a lower bound on the earliest stream deadline that pastDue makes
 * exact.
 */
#include "http/h2_stream.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstring>

#include "http/h2_pump.h"

namespace ostrel::http::detail {

asio::awaitable<std::pair<error_code, std::size_t>> H2Body::read(std::span<char> buf) {
  for (;;) {
    if (!s_.in.empty()) {
      std::size_t n = std::min(buf.size(), s_.in.size());
      std::memcpy(buf.data(), s_.in.data(), n);
      s_.in.erase(0, n);
      // A closed stream reports nothing to the pump; an open one hands the n bytes read to
      // consume.
      if (!s_.closed) pump_.consume(s_.id, n);
      co_return std::pair{error_code{}, n};
    }
    // Buffered bytes are returned before eof or reset, so DATA that came before the end or the
    // reset is still read.
    if (s_.inEnd) co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
    if (s_.closed) co_return std::pair{error_code(asio::error::connection_reset), std::size_t{0}};
    // An empty buffer returns 0 at once, but only when no end or reset is pending.
    if (buf.empty()) co_return std::pair{error_code{}, std::size_t{0}};
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return std::pair{error_code(asio::error::operation_aborted), std::size_t{0}};
    }
    // The Event is made on the first wait, with the reading coroutine's executor, and kept for
    // later waits.
    if (!s_.ev) s_.ev = std::make_unique<Event>(co_await asio::this_coro::executor);
    co_await s_.ev->wait();
  }
}

namespace {

constexpr auto idBelow = [](const auto& slot, std::int32_t id) { return slot.id < id; };

}  // namespace

StreamTable::Streams::iterator StreamTable::at(std::int32_t id) {
  // Most lookups are for the newest stream.
  if (!streams_.empty() && streams_.back().id == id) return streams_.end() - 1;
  // Binary search by id: with ids 1, 3 and 7, looking up 5 lands on 7, which differs, so end() is
  // returned.
  auto it = std::lower_bound(streams_.begin(), streams_.end(), id, idBelow);
  return it != streams_.end() && it->id == id ? it : streams_.end();
}

Stream& StreamTable::open(std::int32_t id, WritePump& pump) {
  auto st = std::make_shared<Stream>(id, pump);
  Stream& ref = *st;
  auto it = std::lower_bound(streams_.begin(), streams_.end(), id, idBelow);
  // Opening an id already present replaces its Stream; the old one lives on only where a running
  // handler still shares it.
  if (it != streams_.end() && it->id == id) {
    it->st = std::move(st);
  } else {
    streams_.insert(it, Slot{id, std::move(st)});
  }
  // The reference is to the heap Stream, so it stays valid when later inserts move the slots.
  return ref;
}

void StreamTable::erase(std::int32_t id) {
  auto it = at(id);
  if (it == streams_.end()) return;
  release(*it->st);
  streams_.erase(it);
  if (streams_.empty()) earliest_ = Clock::time_point::max();
}

std::vector<std::shared_ptr<Stream>> StreamTable::takeAll() {
  std::vector<std::shared_ptr<Stream>> all;
  all.reserve(streams_.size());
  for (auto& slot : streams_) {
    // Zeroed so that a later release of a taken stream subtracts nothing from the emptied held_.
    slot.st->heldBytes = 0;
    all.push_back(std::move(slot.st));
  }
  streams_.clear();
  held_ = 0;
  earliest_ = Clock::time_point::max();
  return all;
}

StreamTable::Fit StreamTable::addField(Stream& st, std::size_t n) {
  st.headerBytes += n;
  if (st.headerBytes > streamLimit_) {
    release(st);
    return Fit::StreamFull;
  }
  // ConnectionFull leaves held_ and heldBytes as they were, though headerBytes already counts n:
  // with connLimit 100, held_ 90 and n 20, 110 passes the limit.
  if (held_ + n > connLimit_) return Fit::ConnectionFull;
  st.heldBytes += n;
  held_ += n;
  return Fit::Keep;
}

std::vector<std::int32_t> StreamTable::pastDue(Clock::time_point now) {
  std::vector<std::int32_t> due;
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [id, st] : streams_) {
    if (st->due <= now) {
      due.push_back(id);
    } else {
      next = std::min(next, st->due);
    }
  }
  // Exact for the streams not yet due, and max when every stream is due.
  earliest_ = next;
  return due;
}

}  // namespace ostrel::http::detail
