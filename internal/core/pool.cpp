#include "core/pool.h"

#include "loop/reactor_hint.h"
#include "metrics/metrics.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <tuple>

namespace ostrel::core::detail {

using tcp = asio::ip::tcp;
namespace beast = boost::beast;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Reads start small, which most answers fit and which is all an idle
// connection holds; a read that fills its space asks for kReadChunk next.
constexpr std::size_t kFirstRead = 4096;
constexpr std::size_t kReadChunk = 16384;
// Less time left than this, a call waiting for the budget is not sent.
constexpr auto kLastMoment = std::chrono::milliseconds(25);

std::atomic<std::uint64_t> nextTransportId{1};

// Where an SSL object keeps its pool (Asio's engine owns SSL's app data).
int poolIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool isIdempotentRetryable(const Call& c) { return c.idempotent && c.reused && !c.gotByte; }

std::string hostPort(const std::string& host, std::uint16_t port) {
  std::string s = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return s + ":" + std::to_string(port);
}

std::string timeoutText(std::chrono::nanoseconds t) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t).count();
  return "core call timed out after " + std::to_string(ms) + " ms";
}

// Whether a read error is the peer ending the stream.
bool isEnd(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

// One connection to the core (or to the proxy in front of it).
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Pool& pool, asio::io_context::executor_type ex) : pool_(&pool), exec_(ex), sock_(ex) {}

  // Connects (through the proxy's tunnel, with TLS, as the route says), then
  // sends the call that asked for this connection.
  void open() {
    asio::co_spawn(exec_, establish(), [self = shared_from_this()](std::exception_ptr e, std::string failure) {
      if (self->closed_) return;
      if (e) failure = "core connection: unexpected failure";
      Call* c = self->call_;
      if (!failure.empty()) {
        if (c != nullptr) self->pool_->fail(*c, std::move(failure), false);
        return;
      }
      if (c != nullptr) self->send(*c);
    });
  }

  void send(Call& c) {
    writing_ = true;
    auto done = [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) { self->onWritten(ec); };
    if (tls_) {
      asio::async_write(*tls_, asio::buffer(c.request), std::move(done));
    } else {
      asio::async_write(sock_, asio::buffer(c.request), std::move(done));
    }
    armRead();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    if (resolver_) resolver_->cancel();
    sock_.close(ignored);
  }

  // The one read of this connection. It does not hold the loop: a call in
  // flight does that. Over TLS it is a read into buf_. In the clear it is a
  // wait for the socket to become readable, and the bytes are taken then, so
  // that an idle connection does not tie a buffer to a read; a receive that
  // drained the socket says so, and the next wait costs no system call
  // (asio_hint): a warm exchange is one write and one read.
  void armRead() {
    if (reading_ || closed_) return;
    reading_ = true;
    if (tls_) {
      tls_->async_read_some(buf_.prepare(chunk_),
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                              self->exec_.on_work_started();
                              self->grow(n);
                              self->onRead(ec, n);
                            });
    } else {
      asio_hint::asyncReadable(sock_, [self = shared_from_this()](const boost::system::error_code& ec) {
        self->exec_.on_work_started();
        self->onReadable(ec);
      });
    }
    exec_.on_work_finished();
  }

  // A read that filled the space it asked for: more may be waiting, so the
  // next asks for a full chunk.
  void grow(std::size_t n) {
    if (n == chunk_) chunk_ = kReadChunk;
  }

  // Back in the pool: the connection waits for the next call. In the clear
  // that wait needs no buffer, so an idle connection keeps none; over TLS it
  // is a read, into a buffer of the first size whatever the last answer's.
  void rest() {
    chunk_ = kFirstRead;
    if (buf_.size() == 0 && (!tls_ || buf_.capacity() > kFirstRead)) buf_.shrink_to_fit();
    armRead();
  }

  Call* call_ = nullptr;
  bool idle_ = false;

 private:
  asio::awaitable<std::string> establish() {
    const Route& r = pool_->t_->route;
    const std::string& host = r.dialHost();
    std::uint16_t port = r.dialPort();
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      auto [cec] = co_await sock_.async_connect(tcp::endpoint(addr, port), kTuple);
      ec = cec;
    } else {
      resolver_.emplace(exec_);
      auto [rec, found] = co_await resolver_->async_resolve(host, std::to_string(port), kTuple);
      if (closed_) co_return "";
      if (rec) co_return "lookup " + host + ": " + rec.message();
      auto [cec, ep] = co_await asio::async_connect(sock_, found, kTuple);
      ec = cec;
    }
    if (closed_) co_return "";
    if (ec) co_return "connect " + hostPort(host, port) + ": " + ec.message();
    sock_.set_option(tcp::no_delay(true), ec);
    sock_.non_blocking(true, ec);  // reads in the clear are taken when the socket is readable

    if (r.viaProxy && r.tls) {
      std::string target = hostPort(r.host, r.port);
      std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" + r.proxyAuth + "\r\n";
      auto [wec, wn] = co_await asio::async_write(sock_, asio::buffer(head), kTuple);
      if (closed_) co_return "";
      if (wec) co_return "proxy CONNECT: " + wec.message();
      beast::http::response_parser<beast::http::empty_body> p;
      p.skip(true);  // an answer to CONNECT has no body
      auto [rec, rn] = co_await beast::http::async_read(sock_, buf_, p, kTuple);
      if (closed_) co_return "";
      if (rec) co_return "proxy CONNECT: " + rec.message();
      unsigned st = p.get().result_int();
      if (st < 200 || st > 299) co_return "proxy CONNECT: answered " + std::to_string(st);
      if (buf_.size() != 0) co_return "proxy CONNECT: unexpected bytes after the answer";
    }

    if (r.tls) {
      tls_.emplace(sock_, *pool_->t_->tls);
      SSL* ssl = tls_->native_handle();
      SSL_set_ex_data(ssl, poolIndex(), pool_);
      boost::system::error_code aec;
      asio::ip::make_address(r.host, aec);
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      if (aec) {
        SSL_set_tlsext_host_name(ssl, r.host.c_str());
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, r.host.c_str(), r.host.size());
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(param, r.host.c_str());
      }
      if (pool_->session_ != nullptr) SSL_set_session(ssl, static_cast<SSL_SESSION*>(pool_->session_));
      auto [hec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, kTuple);
      if (closed_) co_return "";
      if (hec) {
        std::string text = "tls handshake with " + r.host + ": " + hec.message();
        long v = SSL_get_verify_result(ssl);
        if (v != X509_V_OK) text += " (" + std::string(X509_verify_cert_error_string(v)) + ")";
        co_return text;
      }
    }
    co_return "";
  }

  // Over TLS: a read into buf_ ended.
  void onRead(const boost::system::error_code& ec, std::size_t n) {
    reading_ = false;
    if (closed_) return;
    if (call_ == nullptr) {
      // Idle: the core closed the connection, or sent something unasked.
      pool_->forget(*this);
      return;
    }
    if (take(ec, n)) armRead();
  }

  // In the clear: the socket became readable (or may have: a wait can end
  // early). A read that fills its chunk may have left bytes behind, so reading
  // goes on, without a wait in between, until one comes back short.
  void onReadable(const boost::system::error_code& wec) {
    reading_ = false;
    if (closed_) return;
    if (wec) {
      if (call_ != nullptr) {
        take(wec, 0);
      } else {
        pool_->forget(*this);
      }
      return;
    }
    for (;;) {
      std::size_t want = chunk_;
      boost::system::error_code ec;
      std::size_t n = sock_.read_some(buf_.prepare(want), ec);
      grow(n);
      // Said at once, before anything below can wait on the socket again.
      if (ec == asio::error::would_block || (!ec && n < want)) asio_hint::inputDrained(sock_);
      if (ec == asio::error::would_block) break;
      if (call_ == nullptr) {
        // Idle: the core closed the connection, or sent something unasked.
        pool_->forget(*this);
        return;
      }
      if (!take(ec, n)) return;
      if (n < want) break;
    }
    if (call_ == nullptr) {
      rest();
    } else {
      armRead();
    }
  }

  // Takes n bytes read, and how the read ended, into the call's answer; true
  // when more of the answer is to be read.
  bool take(const boost::system::error_code& ec, std::size_t n) {
    buf_.commit(n);
    Call* c = call_;
    if (n > 0) c->gotByte = true;
    if (parse(*c)) return false;
    if (!ec) return true;
    AnswerParser& p = *c->parser;
    if (isEnd(ec) && p.is_header_done() && !p.is_done()) {
      boost::system::error_code pec;
      p.put_eof(pec);
      if (!pec && p.is_done()) {
        answered(*c, false);
        return false;
      }
    }
    if (p.is_header_done() && !p.is2xx()) {
      // A failure while reading an error answer ends the reading quietly.
      answered(*c, false);
      return false;
    }
    std::string text = isEnd(ec) ? (c->gotByte ? "core closed the connection in the middle of the answer"
                                               : "core closed the connection without answering")
                                 : "reading the core's answer: " + ec.message();
    pool_->fail(*c, std::move(text), isIdempotentRetryable(*c));
    return false;
  }

  // Feeds what was read to the call's parser; true when the call is over.
  bool parse(Call& c) {
    for (;;) {
      AnswerParser& p = *c.parser;
      if (buf_.size() == 0) return false;
      boost::system::error_code pec;
      std::size_t used = p.feed(buf_.data(), pec);
      buf_.consume(used);
      if (pec == beast::http::error::need_more) return false;
      if (pec) {
        if (p.overflow()) {
          answered(c, false);
        } else {
          pool_->fail(c, "malformed answer from the core: " + pec.message(), false);
        }
        return true;
      }
      if (p.is_done()) {
        int st = p.status();
        if (st >= 100 && st <= 199 && st != 101) {
          // An interim answer: the real one follows.
          c.parser.emplace(c.wantBody ? kAnswerCap : kErrorBodyCap, kErrorBodyCap);
          if (c.head) c.parser->skip(true);
          continue;
        }
        answered(c, p.keep_alive() && buf_.size() == 0);
        return true;
      }
      if (used == 0) return false;
    }
  }

  void answered(Call& c, bool reusable) {
    AnswerParser& p = *c.parser;
    c.status = p.status();
    if (p.is2xx() && p.overflow() && c.wantBody) {
      pool_->fail(c, "core answer larger than " + std::to_string(kAnswerCap) + " bytes", false);
      return;
    }
    c.body = std::move(p.body());
    if (!reusable || p.overflow() || writing_) {
      call_ = nullptr;
      c.conn = nullptr;
      pool_->forget(*this);
    } else {
      pool_->release(*this);
    }
    pool_->complete(c);
  }

  void onWritten(const boost::system::error_code& ec) {
    writing_ = false;
    if (closed_ || !ec || call_ == nullptr) return;
    Call& c = *call_;
    pool_->fail(c, "sending to the core: " + ec.message(), isIdempotentRetryable(c));
  }

  Pool* pool_;
  asio::io_context::executor_type exec_;
  tcp::socket sock_;
  std::optional<tcp::resolver> resolver_;
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
  beast::flat_buffer buf_;
  std::size_t chunk_ = kFirstRead;  // what the next read asks for
  bool reading_ = false;
  bool writing_ = false;
  bool closed_ = false;
};

namespace {

int onNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* pool = static_cast<Pool*>(SSL_get_ex_data(ssl, poolIndex()));
  if (pool == nullptr) return 0;
  // A copy: OpenSSL marks the connection's own session not resumable when
  // that connection ends without a close_notify, as cores often end them.
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) pool->keepSession(copy);
  return 0;
}

}  // namespace

Result<std::shared_ptr<const Transport>> Transport::make(Route r, std::chrono::nanoseconds timeout, Limits limits) {
  auto t = std::make_shared<Transport>();
  t->timeout = timeout;
  t->limits = limits;
  t->id = nextTransportId.fetch_add(1);
  if (r.tls && r.failure.empty()) {
    t->tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* ctx = t->tls->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // SSL_CERT_FILE and SSL_CERT_DIR apply here, as for other programs.
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return {nullptr, Error::make("core TLS: cannot load the default trust store")};
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &onNewSession);
  }
  t->route = std::move(r);
  return {std::move(t), Error()};
}

namespace {

// Part i of n when total is split as evenly as whole numbers allow.
std::size_t part(std::size_t total, unsigned n, unsigned i) { return total / n + (i < total % n ? 1 : 0); }

}  // namespace

std::pair<std::size_t, std::size_t> Transport::share(unsigned index) const {
  const std::size_t total = std::max<std::size_t>(1, limits.maxInflight);
  const int percent = std::clamp(limits.capportSharePercent, 1, 100);
  const auto pct = static_cast<std::size_t>(percent);
  // total * pct / 100, without overflowing for any total.
  const std::size_t capport = std::max<std::size_t>(1, total / 100 * pct + total % 100 * pct / 100);
  const unsigned n = limits.loops;
  if (n == 0) return {total, capport};
  const unsigned i = std::min(index, n - 1);
  return {std::max<std::size_t>(1, part(total, n, i)), part(capport, n, i)};
}

Pool::Pool(asio::io_context& ioc, std::shared_ptr<const Transport> t)
    : exec_(ioc.get_executor()), t_(std::move(t)), timer_(ioc) {
  std::tie(slots_, capportSlots_) = t_->share(t_->loopsSeen.fetch_add(1, std::memory_order_relaxed));
}

Pool::~Pool() {
  shutdown();
  if (session_ != nullptr) SSL_SESSION_free(static_cast<SSL_SESSION*>(session_));
}

void Pool::keepSession(void* session) {
  if (session_ != nullptr) SSL_SESSION_free(static_cast<SSL_SESSION*>(session_));
  session_ = session;
}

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
    c->holdsSlot = c->queued = false;
    c = n;
  }
  head_ = tail_ = nullptr;
  waiters_.clear();
  queued_.clear();
  inflight_ = capportInflight_ = 0;
  idle_.clear();
  for (auto& k : all_) {
    k->call_ = nullptr;
    k->close();
  }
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
  if (t_->timeout > std::chrono::nanoseconds::zero()) {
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
  admit(c);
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
  c.queued = true;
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
  fail(c, std::string(kCoreBusy), false);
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
  const bool timed = t_->timeout > std::chrono::nanoseconds::zero();
  const auto now = std::chrono::steady_clock::now();
  while (!queued_.empty() && inflight_ < slots_ && !down_) {
    Call& w = *queued_.front();
    if (timed && w.deadline - now < kLastMoment) {
      refuse(w);  // takes it off the queue
      continue;
    }
    queued_.pop_front();
    w.queued = false;
    grant(w);
  }
}

void Pool::acquire(Call& c) {
  if (!c.fresh && !idle_.empty()) {
    Conn* k = idle_.back();
    idle_.pop_back();
    assign(*k, c, true);
    return;
  }
  if (all_.size() >= kMaxOpen && c.fresh && !idle_.empty()) {
    // Make room: the oldest idle connection goes.
    Conn* k = idle_.front();
    forget(*k);
  }
  if (all_.size() < kMaxOpen) {
    openFor(c);
    return;
  }
  c.waiting = true;
  waiters_.push_back(&c);
}

void Pool::openFor(Call& c) {
  auto k = std::make_shared<Conn>(*this, exec_);
  all_.push_back(k);
  k->call_ = &c;
  c.conn = k.get();
  c.reused = false;
  c.gotByte = false;
  c.parser.emplace(c.wantBody ? kAnswerCap : kErrorBodyCap, kErrorBodyCap);
  if (c.head) c.parser->skip(true);
  k->open();
}

void Pool::assign(Conn& k, Call& c, bool reused) {
  k.idle_ = false;
  k.call_ = &c;
  c.conn = &k;
  c.reused = reused;
  c.gotByte = false;
  c.parser.emplace(c.wantBody ? kAnswerCap : kErrorBodyCap, kErrorBodyCap);
  if (c.head) c.parser->skip(true);
  k.send(c);
}

void Pool::release(Conn& k) {
  if (Call* c = k.call_) c->conn = nullptr;
  k.call_ = nullptr;
  if (!waiters_.empty()) {
    Call* w = waiters_.front();
    if (w->fresh) {
      forget(k);  // makes room, and opens a connection for that waiter
      return;
    }
    waiters_.pop_front();
    w->waiting = false;
    assign(k, *w, true);
    return;
  }
  if (idle_.size() >= kMaxIdle) {
    forget(k);
    return;
  }
  k.idle_ = true;
  idle_.push_back(&k);
  k.rest();
}

void Pool::forget(Conn& k) {
  auto keep = k.shared_from_this();
  k.close();
  if (k.idle_) {
    k.idle_ = false;
    idle_.erase(std::find(idle_.begin(), idle_.end(), &k));
  }
  auto it = std::find(all_.begin(), all_.end(), keep);
  if (it == all_.end()) return;
  *it = std::move(all_.back());
  all_.pop_back();
  // A slot came free: the first waiter whose time is not up gets a new
  // connection (the timer fails the others).
  if (waiters_.empty() || all_.size() >= kMaxOpen || down_) return;
  auto w0 = waiters_.begin();
  if (t_->timeout > std::chrono::nanoseconds::zero()) {
    // Deadlines come in queue order: skip the ones that have passed.
    auto now = std::chrono::steady_clock::now();
    while (w0 != waiters_.end() && (*w0)->deadline <= now) ++w0;
    if (w0 == waiters_.end()) return;
  }
  Call* w = *w0;
  waiters_.erase(w0);
  w->waiting = false;
  openFor(*w);
}

void Pool::fail(Call& c, std::string text, bool retryable) {
  if (Conn* k = c.conn) {
    c.conn = nullptr;
    k->call_ = nullptr;
    forget(*k);
  }
  if (retryable && !c.fresh && !c.cancelled) {
    // The request may never have reached the core: once more, on a new connection.
    c.fresh = true;
    acquire(c);
    return;
  }
  c.failed = true;
  c.failure = std::move(text);
  complete(c);
}

void Pool::complete(Call& c) {
  if (c.waiting) {
    c.waiting = false;
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &c));
  }
  if (c.queued) {
    c.queued = false;
    queued_.erase(std::find(queued_.begin(), queued_.end(), &c));
  }
  (c.prev != nullptr ? c.prev->next : head_) = c.next;
  (c.next != nullptr ? c.next->prev : tail_) = c.prev;
  c.prev = c.next = nullptr;
  c.parser.reset();
  c.slot.clear();
  // Never inline: the caller may start its next call at once, and the
  // connection code that got here is still on the stack.
  asio::post(exec_, [h = std::move(*c.handler)]() mutable {
    auto ex = asio::get_associated_executor(h, asio::system_executor());
    asio::dispatch(ex, [h = std::move(h)]() mutable { std::move(h)(); });
  });
  c.handler.reset();
  c.work.reset();
  if (c.holdsSlot) giveBack(c);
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
    if (head_->queued) {
      refuse(*head_);
    } else {
      fail(*head_, timeoutText(t_->timeout), false);
    }
  }
  armTimer();
}

void Pool::sweepCancelled() {
  for (Call* c = head_; c != nullptr;) {
    Call* n = c->next;
    if (c->cancelled) {
      fail(*c, "context canceled", false);
      n = head_;  // failing may have changed the list; start over
    }
    c = n;
  }
}

asio::execution_context::id Pools::id;

Pools::Pools(asio::io_context& ctx) : asio::execution_context::service(ctx), ioc_(ctx) {
  // The services behind the pools' sockets, timers and resolvers must exist
  // before this one, so they outlive the objects held here.
  tcp::socket probeSocket(ctx);
  asio::steady_timer probeTimer(ctx);
  tcp::resolver probeResolver(ctx);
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

Pool& Pools::get(const std::shared_ptr<const Transport>& t) {
  auto& slot = pools_[t->id];
  if (!slot) slot = std::make_unique<Pool>(ioc_, t);
  return *slot;
}

}  // namespace ostrel::core::detail
