#include "http/conn.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include "http/diag.h"
#include "http/proxy_intake.h"
#include "metrics/metrics.h"

#include <utility>

namespace ostrel::http::detail {

namespace {
metrics::Protocol protocolOf(bool h2) { return h2 ? metrics::Protocol::Http2 : metrics::Protocol::Http1; }
}  // namespace

Conn::Conn(tcp::socket s, Worker& w, Shared& sh)
    : t(std::move(s), sh.opt.plain ? nullptr : sh.ssl), worker(w), shared(sh) {
  error_code ec;
  remote = t.socket().remote_endpoint(ec);
  remoteAddr = endpointText(remote);
  worker.conns.insert(this);
  shared.live.fetch_add(1, std::memory_order_relaxed);
  worker.release.noteChurn();
}

Conn::~Conn() {
  worker.conns.erase(this);
  shared.live.fetch_sub(1, std::memory_order_relaxed);
  worker.release.noteChurn();
}

void Conn::closeNow() { t.close(); }

void Conn::expire() {
  if (session_ && session_->onDeadline()) return;
  if (session_) session_->cut();
  closeNow();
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

void Conn::start(const std::shared_ptr<Conn>& c) { spawn(c, c->run(c)); }

void Conn::spawn(const std::shared_ptr<Conn>& c, asio::awaitable<void> a) {
  // The completion handler keeps the connection, and with it the signal the
  // coroutine is bound to, until the coroutine has finished with the signal.
  // run() may end without ever suspending (a plain connection whose request
  // and end of input are already buffered); the coroutine then posts once
  // before it completes, and its own reference is gone by then. A parked
  // connection's wait starts only here, once the coroutine is done with the
  // signal that the next one is bound to.
  asio::co_spawn(c->worker.ioc, std::move(a),
                 asio::bind_cancellation_slot(c->cancel_.slot(), [c](const std::exception_ptr&) {
                   if (std::exchange(c->parked_, false)) c->waitParked();
                 }));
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
  h2_ = priorKnowledgeH2 || t.alpn() == "h2";
  session_ = h2_ ? makeH2(*this) : makeH1(*this);
  // Shut down during the handshake: a request the client sent right after it
  // is still served, and is the last.
  if (stopping_) session_->beginShutdown();
  // Counted on the north listener only, not on the metrics listener.
  if (!shared.opt.plain) metrics::Registry::global().connectionOpened(protocolOf(h2_));
  co_await serveSession();
}

asio::awaitable<void> Conn::serveSession() {
  co_await session_->serve();
  if (parked_) co_return;
  if (!shared.opt.plain) metrics::Registry::global().connectionClosed(protocolOf(h2_));
  closeNow();
}

void Conn::waitParked() {
  // The handler keeps the connection; a close (deadline, shutdown, cut) ends
  // the wait too, and serve() then finds the connection closed.
  t.socket().async_wait(t.readWait(),
                        [self = shared_from_this()](const error_code&) { spawn(self, self->serveSession()); });
}

}  // namespace ostrel::http::detail
