#include "http/conn.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include <array>
#include <ctime>

#include "http/proxy_intake.h"
#include "metrics/metrics.h"
#include "url/url.h"

namespace ostrel::http::detail {

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

asio::awaitable<void> Event::wait() {
  t_.expires_at(Clock::time_point::max());
  co_await t_.async_wait(kTuple);
}

Conn::Conn(tcp::socket s, Worker& w, Shared& sh)
    : t(std::move(s), sh.opt.plain ? nullptr : sh.ssl), worker(w), shared(sh) {
  error_code ec;
  remote = t.socket().remote_endpoint(ec);
  remoteAddr = endpointText(remote);
  worker.conns.insert(this);
  shared.live.fetch_add(1, std::memory_order_relaxed);
  ++worker.churn;
}

Conn::~Conn() {
  worker.conns.erase(this);
  shared.live.fetch_sub(1, std::memory_order_relaxed);
  ++worker.churn;
}

void Conn::closeNow() { t.close(); }

void Conn::expire() {
  if (session_ && session_->onDeadline()) return;
  if (session_) session_->cut();
  closeNow();
}

void expireConns(Worker& w) {
  auto now = Clock::now();
  std::vector<std::shared_ptr<Conn>> due;
  for (Conn* c : w.conns) {
    if (c->deadline() <= now && !c->t.closed()) {
      due.push_back(c->shared_from_this());
    } else {
      c->trimIdle();
    }
  }
  for (auto& c : due) c->expire();
}

void Conn::beginShutdown() {
  stopping_ = true;
  if (session_) {
    session_->beginShutdown();
  } else {
    graceAtShutdown();  // still in the handshake, which the client may be about to finish
  }
}

void Conn::cut() {
  if (session_) session_->cut();
  closeNow();
}

void Conn::start(const std::shared_ptr<Conn>& c) {
  // The completion handler keeps the connection, and with it the signal the
  // coroutine is bound to, until the coroutine has finished with the signal.
  // run() may end without ever suspending (a plain connection whose request
  // and end of input are already buffered); the coroutine then posts once
  // before it completes, and its own reference is gone by then.
  asio::co_spawn(c->worker.ioc, c->run(c),
                 asio::bind_cancellation_slot(c->cancel_.slot(), [c](const std::exception_ptr&) {}));
}

asio::awaitable<void> Conn::run([[maybe_unused]] std::shared_ptr<Conn> self) {
  setDeadline(after(shared.opt.headerTimeout));
  // Accepted just before a shutdown closed the listener: its client has sent
  // or is sending a request, which is served as the connection's last.
  if (worker.draining) beginShutdown();
  // Only a connection from a trusted balancer pays for reading a PROXY header.
  if (expectsProxyHeader(*this) && !co_await readProxyHeader(*this)) {
    closeNow();
    co_return;
  }
  if (t.tls()) {
    error_code ec = co_await t.handshake();
    if (ec) {
      // A handshake cut short by the shutdown is no failure.
      if (!t.closed() || !stopping_) metrics::Registry::global().tlsHandshakeFailed();
      if (!t.closed()) {
        diag("http: TLS handshake error from " + remoteAddr + ": " + errorText(ec));
      } else if (!stopping_) {
        diag("http: TLS handshake error from " + remoteAddr + ": i/o timeout");
      }
      closeNow();
      co_return;
    }
    metrics::Registry::global().tlsHandshake(t.resumed());
    // The handshake leaves its TLS buffers behind; after it, every record read
    // or written whole gives its buffer back by itself, and walking every
    // record slot to find nothing costs as much as parsing a request.
    t.releaseBuffers();
  }
  const bool h2 = priorKnowledgeH2 || t.alpn() == "h2";
  session_ = h2 ? makeH2(*this) : makeH1(*this);
  // Shut down during the handshake: a request the client sent right after it
  // is still served, and is the last.
  if (stopping_) session_->beginShutdown();
  // Counted on the north listener only, not on the metrics listener.
  const auto proto = h2 ? metrics::Protocol::Http2 : metrics::Protocol::Http1;
  if (!shared.opt.plain) metrics::Registry::global().connectionOpened(proto);
  co_await session_->serve();
  if (!shared.opt.plain) metrics::Registry::global().connectionClosed(proto);
  closeNow();
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string port = std::to_string(ep.port());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + port;
  return a.to_string() + ":" + port;
}

std::string_view httpDate() {
  thread_local std::time_t last = 0;
  thread_local std::array<char, 64> buf{};
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return std::string_view(buf.data(), len);
}

void diag(std::string_view msg) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char head[32];
  std::size_t n = std::strftime(head, sizeof head, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(head, n);
  line.append(msg);
  line.push_back('\n');
  // One write per line so lines from several loops never interleave.
  ssize_t r = ::write(2, line.data(), line.size());
  (void)r;
}

std::span<char> scratch() {
  thread_local std::array<char, 64 * 1024> buf;
  return std::span<char>(buf.data(), buf.size());
}

bool parseTarget(std::string_view target, bool connect, Request& r) {
  r.target.assign(target);
  std::string_view path;
  if (target.empty()) return false;
  if (target.front() == '/') {
    path = target;
  } else if (target == "*") {
    path = target;
  } else if (connect) {
    // authority-form: no path at all
    path = {};
    if (target.find_first_of("/?# ") != std::string_view::npos) return false;
    r.rawPath.clear();
    r.path = "/";
    r.rawQuery.clear();
    return true;
  } else {
    std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    std::string_view rest = target.substr(scheme + 3);
    std::size_t slash = rest.find_first_of("/?");
    path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  std::size_t q = path.find('?');
  if (q != std::string_view::npos) {
    r.rawQuery.assign(path.substr(q + 1));
    path = path.substr(0, q);
  } else {
    r.rawQuery.clear();
  }
  for (char c : path) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  r.rawPath.assign(path);
  auto decoded = url::unescapePath(path);
  if (!decoded) return false;
  r.path = decoded->empty() ? "/" : std::move(*decoded);
  return true;
}

std::string_view statusText(int code) {
  auto s = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  if (s == "<unknown-status>") return {};
  return std::string_view(s.data(), s.size());
}

}  // namespace ostrel::http::detail
