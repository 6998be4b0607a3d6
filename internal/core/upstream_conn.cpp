#include "core/upstream_conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include <utility>

#include "core/dial.h"

namespace ostrel::core::detail {

namespace beast = boost::beast;

namespace {

// Reads start small, which most answers fit and which is all an idle
// connection holds; a read that fills its space asks for kReadChunk next.
constexpr std::size_t kFirstRead = 4096;
constexpr std::size_t kReadChunk = 16384;

// Whether a read error is the peer ending the stream.
bool isEnd(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

UpstreamConn::UpstreamConn(ConnEvents& events, asio::io_context::executor_type ex,
                           std::shared_ptr<const Upstream> upstream, std::shared_ptr<SessionCache> sessions)
    : events_(&events),
      exec_(ex),
      upstream_(std::move(upstream)),
      sessions_(std::move(sessions)),
      sock_(ex),
      chunk_(kFirstRead) {}

// Connects (through the proxy's tunnel, with TLS, as the dial target says), then
// sends the call that asked for this connection.
void UpstreamConn::onOpen() {
  asio::co_spawn(exec_, establish(), [self = shared_from_this()](std::exception_ptr e, std::string failure) {
    auto& k = static_cast<UpstreamConn&>(*self);
    if (k.state() == State::Closed) return;
    if (e) failure = "core connection: unexpected failure";
    Call* c = k.call();
    if (c == nullptr) return;
    if (!failure.empty()) {
      k.fail(*c, Failure::Transport, std::move(failure), false);
      return;
    }
    k.send(*c);
  });
}

asio::awaitable<std::string> UpstreamConn::establish() {
  const DialTarget& r = upstream_->target;
  const std::function<bool()> closed = [this] { return state() == State::Closed; };
  std::string failure = co_await connect(sock_, resolver_, r.dialHost(), r.dialPort(), closed);
  if (closed() || !failure.empty()) co_return failure;
  if (r.viaProxy && r.tls) {
    failure = co_await tunnel(sock_, buf_, r, closed);
    if (closed() || !failure.empty()) co_return failure;
  }
  if (r.tls) {
    tls_.emplace(sock_, *upstream_->tls);
    failure = co_await handshake(*tls_, r.host, *sessions_);
  }
  co_return failure;
}

void UpstreamConn::onSend(Call& c) {
  ++sent_;
  gotByte_ = false;
  startAnswer(c);
  // In the clear, what the socket takes now is sent now. A write's completion
  // runs later, and the wait for the answer may complete first (when the
  // reactor had an event for the socket queued already): an answer read whole
  // before its request's write completed leaves the connection unfit for
  // another call. A request sent whole here is done with at once.
  std::size_t sent = 0;
  if (!tls_ && sock_.non_blocking()) {
    boost::system::error_code ec;
    sent = sock_.write_some(asio::buffer(c.request), ec);  // non-blocking; a failure shows again below
  }
  writing_ = sent < c.request.size();
  if (writing_) {
    auto done = [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
      static_cast<UpstreamConn&>(*self).onWritten(ec);
    };
    if (tls_) {
      asio::async_write(*tls_, asio::buffer(c.request), std::move(done));
    } else {
      asio::async_write(sock_, asio::buffer(c.request) + sent, std::move(done));
    }
  }
  armRead();
}

void UpstreamConn::startAnswer(const Call& c) {
  parser_.emplace(c.wantBody ? kAnswerCap : kErrorBodyCap, kErrorBodyCap);
  if (c.head) parser_->skip(true);
}

// Back in the pool: the connection waits for the next call. In the clear
// that wait needs no buffer, so an idle connection keeps none; over TLS it
// is a read, into a buffer of the first size whatever the last answer's.
void UpstreamConn::onRest() {
  parser_.reset();
  chunk_ = kFirstRead;
  if (buf_.size() == 0 && (!tls_ || buf_.capacity() > kFirstRead)) buf_.shrink_to_fit();
  armRead();
}

void UpstreamConn::onClose() {
  boost::system::error_code ignored;
  if (resolver_) resolver_->cancel();
  sock_.close(ignored);
}

// The one read of this connection. It does not hold the loop: a call in
// flight does that. Over TLS it is a read into buf_. In the clear it is a
// wait for the socket to become readable, and the bytes are taken then, so
// that an idle connection does not tie a buffer to a read.
void UpstreamConn::armRead() {
  if (reading_ || state() == State::Closed) return;
  reading_ = true;
  if (tls_) {
    tls_->async_read_some(buf_.prepare(chunk_),
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                            auto& k = static_cast<UpstreamConn&>(*self);
                            k.exec_.on_work_started();
                            k.grow(n);
                            k.onRead(ec, n);
                          });
  } else {
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
      auto& k = static_cast<UpstreamConn&>(*self);
      k.exec_.on_work_started();
      k.onReadable(ec);
    });
  }
  exec_.on_work_finished();
}

// A read that filled the space it asked for: more may be waiting, so the
// next asks for a full chunk.
void UpstreamConn::grow(std::size_t n) {
  if (n == chunk_) chunk_ = kReadChunk;
}

// Over TLS: a read into buf_ ended.
void UpstreamConn::onRead(const boost::system::error_code& ec, std::size_t n) {
  reading_ = false;
  if (state() == State::Closed) return;
  if (call() == nullptr) {
    // Idle: the core closed the connection, or sent something unasked.
    events_->dropped(*this);
    return;
  }
  if (take(ec, n)) armRead();
}

// In the clear: the socket became readable (or may have: a wait can end
// early). A read that fills its chunk may have left bytes behind, so reading
// goes on, without a wait in between, until one comes back short.
void UpstreamConn::onReadable(const boost::system::error_code& wec) {
  reading_ = false;
  if (state() == State::Closed) return;
  if (wec) {
    if (call() != nullptr) {
      take(wec, 0);
    } else {
      events_->dropped(*this);
    }
    return;
  }
  for (;;) {
    std::size_t want = chunk_;
    boost::system::error_code ec;
    std::size_t n = sock_.read_some(buf_.prepare(want), ec);
    grow(n);
    if (ec == asio::error::would_block) break;
    if (call() == nullptr) {
      // Idle: the core closed the connection, or sent something unasked.
      events_->dropped(*this);
      return;
    }
    if (!take(ec, n)) return;
    if (n < want) break;
  }
  if (call() == nullptr) {
    rest();
  } else {
    armRead();
  }
}

// Takes n bytes read, and how the read ended, into the call's answer; true
// when more of the answer is to be read.
bool UpstreamConn::take(const boost::system::error_code& ec, std::size_t n) {
  buf_.commit(n);
  Call& c = *call();
  if (n > 0) gotByte_ = true;
  if (parse(c)) return false;
  if (!ec) return true;
  AnswerParser& p = *parser_;
  if (isEnd(ec) && p.is_header_done() && !p.is_done()) {
    boost::system::error_code pec;
    p.put_eof(pec);
    if (!pec && p.is_done()) {
      answered(c, false);
      return false;
    }
  }
  if (p.is_header_done() && !p.is2xx()) {
    // A failure while reading an error answer ends the reading quietly.
    answered(c, false);
    return false;
  }
  std::string text = isEnd(ec) ? (gotByte_ ? "core closed the connection in the middle of the answer"
                                           : "core closed the connection without answering")
                               : "reading the core's answer: " + ec.message();
  fail(c, Failure::Transport, std::move(text), retryable(c));
  return false;
}

// Feeds what was read to the call's parser; true when the call is over.
bool UpstreamConn::parse(Call& c) {
  for (;;) {
    AnswerParser& p = *parser_;
    if (buf_.size() == 0) return false;
    boost::system::error_code pec;
    std::size_t used = p.feed(buf_.data(), pec);
    buf_.consume(used);
    if (pec == beast::http::error::need_more) return false;
    if (pec) {
      if (p.overflow()) {
        answered(c, false);
      } else {
        fail(c, Failure::Malformed, "malformed answer from the core: " + pec.message(), false);
      }
      return true;
    }
    if (p.is_done()) {
      int st = p.status();
      if (st >= 100 && st <= 199 && st != 101) {
        // An interim answer: the real one follows.
        startAnswer(c);
        continue;
      }
      answered(c, p.keep_alive() && buf_.size() == 0);
      return true;
    }
    if (used == 0) return false;
  }
}

void UpstreamConn::answered(Call& c, bool reusable) {
  AnswerParser& p = *parser_;
  c.status = p.status();
  if (p.is2xx() && p.overflow() && c.wantBody) {
    fail(c, Failure::TooLarge, "core answer larger than " + std::to_string(kAnswerCap) + " bytes", false);
    return;
  }
  c.body = std::move(p.body());
  const bool again = reusable && !p.overflow() && !writing_;
  parser_.reset();
  events_->answered(*this, c, again);
}

void UpstreamConn::onWritten(const boost::system::error_code& ec) {
  writing_ = false;
  if (state() == State::Closed || !ec || call() == nullptr) return;
  Call& c = *call();
  fail(c, Failure::Transport, "sending to the core: " + ec.message(), retryable(c));
}

void UpstreamConn::fail(Call& c, Failure why, std::string text, bool retryable) {
  parser_.reset();
  events_->failed(*this, c, why, std::move(text), retryable);
}

// Whether a failed request may not have reached the core: it went on a
// connection that had served an earlier call (which the core may have closed
// meanwhile), and nothing of an answer came back.
bool UpstreamConn::retryable(const Call& c) const { return c.idempotent && sent_ > 1 && !gotByte_; }

}  // namespace ostrel::core::detail
