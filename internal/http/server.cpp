#include "http/server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/cpus.h"
#include "base/memory.h"
#include "http/conn.h"
#include "http/diag.h"
#include "http/ticket_keys.h"

namespace ostrel::http {

using asio::ip::tcp;
using detail::Clock;
using detail::Conn;
using detail::Worker;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Called only when the client offers ALPN. A client that offers nothing we
// speak gets no silent HTTP/1.1: it would talk a protocol it did not ask for.
// The fatal answer makes the handshake fail with no_application_protocol.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  static const unsigned char ours[] = "\x02h2\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// TLS 1.3 sends each session ticket with a flush of its own, a segment (and a
// wake-up of the client) per ticket: from the client's Finished until the
// handshake call returns the socket is corked, so that the tickets leave
// together.
void onHandshakeState(const SSL* ssl, int where, int) {
  int cork = 0;
  if ((where & SSL_CB_ACCEPT_LOOP) == SSL_CB_ACCEPT_LOOP && SSL_get_state(ssl) == TLS_ST_SR_FINISHED) {
    cork = 1;
  } else if ((where & SSL_CB_ACCEPT_EXIT) != SSL_CB_ACCEPT_EXIT || !SSL_is_init_finished(ssl)) {
    return;
  }
  if (SSL_version(ssl) != TLS1_3_VERSION) return;
  ::setsockopt(SSL_get_fd(ssl), IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string opensslText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The file must be readable first, so that a missing file reads like the
// system's own message.
Error checkReadable(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Error::make("open " + path + ": " + lowerFirst(std::strerror(errno)));
  std::fclose(f);
  return {};
}

Result<SSL_CTX*> makeTlsContext(const std::string& cert, const std::string& key) {
  if (Error e = checkReadable(cert)) return {nullptr, e};
  if (Error e = checkReadable(key)) return {nullptr, e};
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return {nullptr, Error::make("tls: " + opensslText())};
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // TLS 1.2: forward-secret AEAD suites only (no CBC, no static RSA); the
  // TLS 1.3 suites are all AEAD and stay as OpenSSL offers them.
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
    std::string t = opensslText();
    SSL_CTX_free(ctx);
    return {nullptr, Error::make("tls: cipher list: " + t)};
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // The chain sent is the one in the file. Without NO_AUTO_CHAIN a file that
  // holds only the leaf makes every handshake try to build a chain from the
  // context's store, which is empty: a certificate verification for nothing.
  // No SSL_MODE_RELEASE_BUFFERS here: during the handshake it would give the
  // record buffers back after every record and take them again for the next
  // (16 KiB each); the transport gives them back while the handshake waits,
  // and turns the mode on once the handshake is done.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_NO_AUTO_CHAIN);
  // One read(2) per burst of records instead of a header read and a body read each.
  SSL_CTX_set_read_ahead(ctx, 1);
  // Resumption through tickets only: a server-side cache would grow with clients.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);
  SSL_CTX_set_info_callback(ctx, onHandshakeState);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
    std::string t = opensslText();
    SSL_CTX_free(ctx);
    return {nullptr, Error::make("tls: load certificate " + cert + ": " + t)};
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    std::string t = opensslText();
    SSL_CTX_free(ctx);
    return {nullptr, Error::make("tls: load key " + key + ": " + t)};
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    std::string t = opensslText();
    SSL_CTX_free(ctx);
    return {nullptr, Error::make("tls: private key does not match public key: " + t)};
  }
  return {ctx, {}};
}

// The pair that handshakes present after a reload. The serving context keeps
// the pair loaded at start; once a reload has succeeded, a certificate callback
// puts the latest pair on each new connection instead. Until then the callback
// costs one atomic load per handshake.
class CertSlot {
 public:
  void set(SSL_CTX* fresh) {
    std::shared_ptr<SSL_CTX> p(fresh, SSL_CTX_free);
    std::lock_guard lock(mu_);
    current_ = std::move(p);
    reloaded_.store(true, std::memory_order_release);
  }

  static int onCertificate(SSL* ssl, void* arg) {
    auto* slot = static_cast<CertSlot*>(arg);
    if (!slot->reloaded_.load(std::memory_order_acquire)) return 1;
    std::shared_ptr<SSL_CTX> cur;
    {
      std::lock_guard lock(slot->mu_);
      cur = slot->current_;
    }
    STACK_OF(X509)* chain = nullptr;
    SSL_CTX_get0_chain_certs(cur.get(), &chain);
    // Drop the start-up pair first: a new key of another type must not leave
    // the old certificate selectable beside it.
    SSL_certs_clear(ssl);
    return SSL_use_cert_and_key(ssl, SSL_CTX_get0_certificate(cur.get()), SSL_CTX_get0_privatekey(cur.get()), chain,
                                1) == 1
               ? 1
               : 0;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<SSL_CTX> current_;
  std::atomic<bool> reloaded_{false};
};

bool retryableAccept(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN: return ec.category() == boost::system::system_category();
    default: return false;
  }
}

// The local address of a socket.
std::optional<tcp::endpoint> localEndpoint(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  tcp::endpoint ep;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || len > ep.capacity()) return std::nullopt;
  std::memcpy(ep.data(), &ss, len);
  ep.resize(len);
  return ep;
}

// Whether a socket bound to `bound` is the listener asked for by one of
// `wanted` (the addresses listen would bind): the same port, not 0, and the
// same address, an IPv4-mapped one as IPv4; with anyHost, any unspecified one.
bool sameListener(const tcp::endpoint& bound, const std::vector<tcp::endpoint>& wanted, bool anyHost) {
  auto a = bound.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  for (const auto& w : wanted) {
    if (w.port() == 0 || w.port() != bound.port()) continue;
    if (anyHost ? a.is_unspecified() : a == w.address()) return true;
  }
  return false;
}

}  // namespace

struct Server::Impl {
  Impl(Handler h, QuickHandler q, ServerOptions o) {
    shared.handler = std::move(h);
    shared.quick = std::move(q);
    shared.opt = std::move(o);
    unsigned n = shared.opt.threads ? shared.opt.threads : usableCpus();
    for (unsigned i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>());
  }

  ~Impl() {
    if (!threads.empty()) shutdown(std::chrono::seconds(0));
    if (shared.ssl) SSL_CTX_free(shared.ssl);
  }

  asio::awaitable<void> acceptLoop();
  void handOff(Worker& w, tcp::socket s);
  void acceptQueued();
  asio::awaitable<void> tick(Worker& w);
  void tickOnce(Worker& w);
  /// Runs fn on every loop and waits until each has.
  void onEach(const std::function<void(Worker&)>& fn);
  void shutdown(Clock::duration deadline);
  void closeAcceptor();

  detail::Shared shared;
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::optional<tcp::acceptor> acceptor;
  bool passedSocket = false;  // the acceptor's socket came from a service manager
  std::string addrText;
  std::function<void(const Error&)> onFatal;
  std::size_t next = 0;
  // Written by the thread that stops the server, read by every loop's tick.
  std::atomic<bool> stopped{false};
  // Accepted sockets on their way to a worker's loop, which a shutdown waits for.
  std::atomic<int> handing{0};
  // Held by tick() while it waits for the loops, and by a shutdown while it
  // stops them.
  std::mutex ticking;
  CertSlot certs;
  detail::TicketKeys tickets;
};

void Server::Impl::tickOnce(Worker& w) {
  // Deadlines hold while draining too: a connection accepted just before the
  // listener closed may still arrive.
  detail::expireConns(w, shared.now());
  if (++w.ticks % detail::kTicksPerSecond == 0 && w.release.secondPassed()) releaseFreedMemory();
}

asio::awaitable<void> Server::Impl::tick(Worker& w) {
  asio::steady_timer t(w.ioc);
  while (!stopped) {
    t.expires_after(detail::kTick);
    auto [ec] = co_await t.async_wait(kTuple);
    if (ec) break;
    tickOnce(w);
  }
}

asio::awaitable<void> Server::Impl::acceptLoop() {
  auto delay = std::chrono::milliseconds(0);
  asio::steady_timer backoff(workers[0]->ioc);
  for (;;) {
    Worker& w = *workers[next++ % workers.size()];
    auto [ec, sock] = co_await acceptor->async_accept(w.ioc, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (retryableAccept(ec)) {
        delay =
            delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
        detail::diag("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(delay.count()) + "ms");
        backoff.expires_after(delay);
        co_await backoff.async_wait(kTuple);
        continue;
      }
      if (onFatal) onFatal(Error::make("accept tcp " + addrText + ": " + ec.message()));
      co_return;
    }
    delay = std::chrono::milliseconds(0);
    handOff(w, std::move(sock));
  }
}

void Server::Impl::handOff(Worker& w, tcp::socket s) {
  handing.fetch_add(1);
  asio::post(w.ioc, [this, &w, s = std::move(s)]() mutable {
    auto c = std::make_shared<Conn>(std::move(s), w, shared);
    // Accepted before the listener closed but arriving after the drain
    // began: served like the connections open then, never dropped unread
    // (the client would see a reset).
    if (w.draining) c->beginShutdown();
    Conn::start(c);
    handing.fetch_sub(1);
  });
}

// Connections the kernel completed before the listener closes would be reset
// by the close, after a load balancer in front had already handed them a
// client: take them first, so that they are served like the ones accepted
// just before.
void Server::Impl::acceptQueued() {
  error_code ec;
  acceptor->non_blocking(true, ec);
  for (std::size_t n = 0; n < 4096 && !ec; ++n) {
    Worker& w = *workers[next++ % workers.size()];
    tcp::socket s = acceptor->accept(w.ioc, ec);
    if (!ec) handOff(w, std::move(s));
  }
}

void Server::Impl::closeAcceptor() {
  if (!acceptor) return;
  error_code ec;
  if (!passedSocket) {
    acceptor->close(ec);
    return;
  }
  // The service manager holds the same socket and keeps it listening for the
  // next process. Closing our descriptor alone would leave the socket in this
  // loop's epoll set (epoll forgets a socket only when every descriptor of it
  // is closed), so take it out of the reactor first.
  int fd = acceptor->release(ec);
  if (fd >= 0) ::close(fd);
}

void Server::Impl::onEach(const std::function<void(Worker&)>& fn) {
  std::vector<std::future<void>> done;
  for (auto& w : workers) {
    std::promise<void> p;
    done.push_back(p.get_future());
    Worker* wp = w.get();
    asio::post(wp->ioc, [wp, fn, p = std::move(p)]() mutable {
      fn(*wp);
      p.set_value();
    });
  }
  for (auto& f : done) {
    if (!threads.empty()) f.wait();
  }
}

void Server::Impl::shutdown(Clock::duration deadline) {
  if (stopped) return;
  auto until = Clock::now() + deadline;
  // Close the listener and start draining on every loop.
  if (threads.empty()) {
    // Never served: only the listener to close.
    closeAcceptor();
    stopped = true;
    return;
  }
  onEach([this](Worker& w) {
    if (&w == workers[0].get() && acceptor) {
      // A socket a service manager passed keeps its queue for the next
      // process; our own would reset what is queued when it closes.
      if (!passedSocket) acceptQueued();
      closeAcceptor();
    }
    w.draining = true;
    std::vector<std::shared_ptr<Conn>> all;
    for (Conn* c : w.conns) all.push_back(c->shared_from_this());
    for (auto& c : all) c->beginShutdown();
  });
  while ((shared.live.load() > 0 || handing.load() > 0) && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (shared.live.load() > 0) {
    onEach([](Worker& w) {
      std::vector<std::shared_ptr<Conn>> all;
      for (Conn* c : w.conns) all.push_back(c->shared_from_this());
      for (auto& c : all) c->cut();
    });
    auto grace = Clock::now() + std::chrono::seconds(1);
    while (shared.live.load() > 0 && Clock::now() < grace) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(ticking);
  stopped = true;
  guards.clear();
  for (auto& w : workers) w->ioc.stop();
  for (auto& t : threads) t.join();
  threads.clear();
}

Server::Server(Handler h, ServerOptions opt) : Server(std::move(h), {}, std::move(opt)) {}

Server::Server(Handler h, QuickHandler quick, ServerOptions opt)
    : impl_(std::make_unique<Impl>(std::move(h), std::move(quick), std::move(opt))) {}

Server::~Server() = default;

Result<std::string> Server::listen(const std::string& addr) {
  std::vector<int> none;
  return listen(addr, none);
}

Result<std::string> Server::listen(const std::string& addr, std::vector<int>& passed) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return {{}, Error::make("listen tcp " + addr + ": missing port in address")};
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned p = 0;
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      (p = static_cast<unsigned>(std::stoul(port))) > 65535) {
    return {{}, Error::make("listen tcp " + addr + ": unknown port")};
  }
  asio::io_context& ioc = impl_->workers[0]->ioc;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), static_cast<unsigned short>(p));
    candidates.emplace_back(tcp::v4(), static_cast<unsigned short>(p));
  } else {
    error_code ec;
    auto a = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(a, static_cast<unsigned short>(p));
    } else {
      tcp::resolver r(ioc);
      auto res = r.resolve(host, port, tcp::resolver::numeric_service, ec);
      if (ec) return {{}, Error::make("listen tcp " + addr + ": lookup " + host + ": " + ec.message())};
      for (const auto& e : res) {
        if (e.endpoint().address().is_v4()) candidates.insert(candidates.begin(), e.endpoint());
        else candidates.push_back(e.endpoint());
      }
      if (candidates.size() > 1) candidates.resize(1);
    }
  }
  for (auto it = passed.begin(); it != passed.end(); ++it) {
    auto bound = localEndpoint(*it);
    if (!bound || !sameListener(*bound, candidates, host.empty())) continue;
    tcp::acceptor acc(ioc);
    error_code ec;
    acc.assign(bound->protocol(), *it, ec);
    if (ec) return {{}, Error::make("listen tcp " + addr + ": passed socket: " + lowerFirst(ec.message()))};
    passed.erase(it);
    impl_->passedSocket = true;
    impl_->addrText = detail::endpointText(*bound);
    impl_->acceptor.emplace(std::move(acc));
    return {impl_->addrText, {}};
  }
  error_code ec;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    tcp::acceptor acc(ioc);
    std::string step = "socket";
    acc.open(ep.protocol(), ec);
    if (!ec) {
      acc.set_option(tcp::acceptor::reuse_address(true), ec);
      if (host.empty() && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
      step = "bind";
      ec.clear();
      acc.bind(ep, ec);
    }
    if (!ec) {
      step = "listen";
      acc.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      // No IPv6 on this host: an empty host falls back to every IPv4 address.
      bool noV6 = host.empty() && ep.address().is_v6() &&
                  (ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL);
      if (noV6 && i + 1 < candidates.size()) continue;
      return {{}, Error::make("listen tcp " + addr + ": " + step + ": " + lowerFirst(ec.message()))};
    }
    auto local = acc.local_endpoint(ec);
    impl_->addrText = detail::endpointText(local);
    impl_->acceptor.emplace(std::move(acc));
    return {impl_->addrText, {}};
  }
  return {{}, Error::make("listen tcp " + addr + ": no usable address")};
}

void Server::serve(std::function<void(const Error&)> onFatal) {
  Impl& m = *impl_;
  m.onFatal = std::move(onFatal);
  if (!m.acceptor) {
    if (m.onFatal) m.onFatal(Error::make("serve: listener not open"));
    return;
  }
  if (!m.shared.opt.plain) {
    auto [ctx, err] = makeTlsContext(m.shared.opt.certFile, m.shared.opt.keyFile);
    if (err) {
      if (m.onFatal) m.onFatal(err);
      return;
    }
    SSL_CTX_set_cert_cb(ctx, CertSlot::onCertificate, &m.certs);
    if (!m.shared.opt.ticketKeyFile.empty()) {
      auto [keys, kerr] = detail::loadTicketKeys(m.shared.opt.ticketKeyFile);
      if (kerr) {
        SSL_CTX_free(ctx);
        if (m.onFatal) m.onFatal(kerr);
        return;
      }
      m.tickets.set(std::move(keys));
      m.tickets.install(ctx);
    }
    m.shared.ssl = ctx;
  }
  // Peers that vanish must not kill the process through a write.
  std::signal(SIGPIPE, SIG_IGN);
  // Every connection is a descriptor: allow as many as the hard limit does.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  for (auto& w : m.workers) {
    m.guards.push_back(asio::make_work_guard(w->ioc));
    if (!m.shared.opt.clock) asio::co_spawn(w->ioc, m.tick(*w), asio::detached);
  }
  asio::co_spawn(m.workers[0]->ioc, m.acceptLoop(), asio::detached);
  for (auto& w : m.workers) {
    Worker* wp = w.get();
    m.threads.emplace_back([wp] { wp->ioc.run(); });
  }
}

Error Server::reloadCertificate() {
  Impl& m = *impl_;
  if (m.shared.opt.plain || m.shared.ssl == nullptr) return Error::make("tls: not serving TLS");
  auto [ctx, err] = makeTlsContext(m.shared.opt.certFile, m.shared.opt.keyFile);
  if (err) return err;
  m.certs.set(ctx);
  return {};
}

Error Server::reloadTicketKeys() {
  Impl& m = *impl_;
  if (m.shared.ssl == nullptr || m.shared.opt.ticketKeyFile.empty()) return Error::make("tls: no ticket key file");
  auto [keys, err] = detail::loadTicketKeys(m.shared.opt.ticketKeyFile);
  if (err) return err;
  m.tickets.set(std::move(keys));
  return {};
}

std::string localAddressText(int fd) {
  auto ep = localEndpoint(fd);
  return ep ? detail::endpointText(*ep) : std::string();
}

unsigned Server::workers() const { return static_cast<unsigned>(impl_->workers.size()); }

void Server::tick() {
  std::lock_guard lock(impl_->ticking);
  if (impl_->threads.empty() || impl_->stopped) return;
  impl_->onEach([this](Worker& w) { impl_->tickOnce(w); });
  // Once more round every loop, so that what the tick posted (a write, a
  // coroutine woken) has run too.
  impl_->onEach([](Worker&) {});
}

void Server::shutdown(std::chrono::steady_clock::duration deadline) { impl_->shutdown(deadline); }

}  // namespace ostrel::http
