#include "support/fake_core.h"
#include "base/text.h"
#include "support/loopback.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

namespace ostrel::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Awaits with this token return a tuple that starts with the error code instead of throwing, so a
// failed read or write ends a loop normally.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A certificate for cn, signed by signKey (self-signed when issuer is null).
X509* makeCert(EVP_PKEY* key, EVP_PKEY* signKey, X509* issuer, const char* cn, bool ca, long serial,
               const std::string& names) {
  // The version field 2 marks a v3 certificate, which the extensions below require.
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from an hour ago to 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed certificate names itself as issuer.
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The extension context points at the issuing certificate, or at x itself when self-signed.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  // The CA gets keyCertSign and cRLSign. The leaf gets digitalSignature, serverAuth and subject
  // alternative names from names, in OpenSSL's extension text syntax.
  add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add(NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  add(NID_subject_key_identifier, "hash");
  if (!ca) {
    add(NID_ext_key_usage, "serverAuth");
    add(NID_subject_alt_name, names.c_str());
  }
  // Signed with SHA-256 by signKey; for the CA that is its own key. The caller frees the result.
  X509_sign(x, signKey, EVP_sha256());
  return x;
}

}  // namespace

// Matches the name without regard to ASCII case and returns the first field in the order received;
// absent gives nullopt.
std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (asciiEqualFold(k, name)) return v;
  }
  return std::nullopt;
}

struct FakeCore::Impl : LoopbackServer {
  struct Rule {
    std::string method;
    std::string path;
    bool prefix = false;
    FakeAnswer answer;
  };

  std::unique_ptr<asio::ssl::context> tls;
  std::string caPath;
  struct Live {
    tcp::socket* sock;
    bool idle;
  };
  // Maps each connection number to its raw socket and whether it is waiting between requests.
  // closeIdle reaches it only through a task posted to ioc.
  std::map<std::size_t, Live> live;  // the fake's thread only

  // Guards reqs, queue, rules, fallback and serverName.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<FakeRequest> reqs;
  std::deque<FakeAnswer> queue;
  std::vector<Rule> rules;
  FakeAnswer fallback{200, "{}"};
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> peak{0};  // written by the fake's thread only
  std::atomic<std::size_t> handshakes{0};
  std::atomic<std::size_t> resumed{0};
  std::string serverName;  // under mu

  // The queue comes first, one answer per request in FIFO order. Otherwise the rules are scanned
  // newest first, and the fallback applies only if none matches. An empty method matches any
  // method, so onPrefix("", "/v1/") catches both GET and PUT on /v1/x. The request is recorded and
  // waiters are woken whatever the answer's source.
  FakeAnswer record(FakeRequest r) {
    std::lock_guard lk(mu);
    FakeAnswer a = fallback;
    if (!queue.empty()) {
      a = std::move(queue.front());
      queue.pop_front();
    } else {
      for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
        bool methodOk = it->method.empty() || it->method == r.method;
        bool pathOk = it->prefix ? r.path.compare(0, it->path.size(), it->path) == 0 : r.path == it->path;
        if (methodOk && pathOk) {
          a = it->answer;
          break;
        }
      }
    }
    reqs.push_back(std::move(r));
    cv.notify_all();
    return a;
  }

  // Connection numbers start at 1. peak follows the highest open count seen.
  void accept(tcp::socket sock) {
    std::size_t n = ++accepted;
    peak = std::max(peak.load(), ++open);
    asio::co_spawn(ioc, connection(std::move(sock), n), asio::detached);
  }

  // A failed handshake skips the session but still reaches finish. serverName holds the SNI of the
  // latest successful handshake, or "" if none was sent.
  asio::awaitable<void> connection(tcp::socket sock, std::size_t conn) {
    if (tls) {
      asio::ssl::stream<tcp::socket> s(std::move(sock), *tls);
      auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, kTuple);
      if (!hec) {
        ++handshakes;
        if (SSL_session_reused(s.native_handle()) == 1) ++resumed;
        const char* sni = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name);
        {
          std::lock_guard lk(mu);
          serverName = sni != nullptr ? sni : "";
        }
        co_await session(s, conn);
      }
      finish(s.next_layer(), conn);
    } else {
      co_await session(sock, conn);
      finish(sock, conn);
    }
  }

  // The entry leaves live so closeIdle no longer counts it. Errors on shutdown and close are
  // ignored, since the peer may already be gone.
  void finish(tcp::socket& s, std::size_t conn) {
    live.erase(conn);
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
    --open;
  }

  template <class Stream>
  asio::awaitable<void> session(Stream& s, std::size_t conn) {
    boost::beast::flat_buffer buf;
    tcp::socket& raw = boost::beast::get_lowest_layer(s);
    live[conn] = Live{&raw, false};
    for (;;) {
      // A fresh parser for each request, limited to 1 MiB of header and 64 MiB of body.
      http::request_parser<http::string_body> parser;
      parser.header_limit(1u << 20);
      parser.body_limit(64u << 20);
      // The connection counts as idle only when no bytes of a next request are already buffered.
      live[conn].idle = buf.size() == 0;
      auto [ec, n] = co_await http::async_read(s, buf, parser, kTuple);
      // The socket is closed here when closeIdle closed it during the read.
      if (ec || !raw.is_open()) break;
      live[conn].idle = false;
      const auto& req = parser.get();
      FakeRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      if (r.target.rfind("http://", 0) == 0 || r.target.rfind("https://", 0) == 0) {
        // An absolute target, as a proxy forwards it.
        auto slash = r.target.find('/', r.target.find("//") + 2);
        if (slash == std::string::npos) slash = r.target.size();
        r.absolute = r.target.substr(0, slash);
        r.target = r.target.substr(slash);
      }
      // With no '?', substr(0, npos) keeps the whole target as the path.
      auto q = r.target.find('?');
      r.path = r.target.substr(0, q);
      if (q != std::string::npos) {
        r.hasQuery = true;
        r.query = r.target.substr(q + 1);
      }
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = req.body();
      r.connection = conn;
      bool keepAlive = req.keep_alive();
      FakeAnswer a = record(std::move(r));

      // The delay applies before every mode, Close and Hang included.
      if (a.delay.count() > 0) {
        asio::steady_timer t(ioc, a.delay);
        co_await t.async_wait(kTuple);
      }
      // Ends without any response; finish then closes the socket.
      if (a.mode == FakeAnswer::Mode::Close) break;
      // Reads and discards until the peer closes or an error occurs, and never answers.
      if (a.mode == FakeAnswer::Mode::Hang) {
        char sink[4096];
        for (;;) {
          auto [rec, got] = co_await s.async_read_some(asio::buffer(sink), kTuple);
          if (rec) break;
        }
        break;
      }
      // Raw bytes go out verbatim, and the connection ends whatever the keep-alive setting.
      if (a.raw) {
        co_await asio::async_write(s, asio::buffer(*a.raw), kTuple);
        break;
      }
      // Each piece is followed by a pause of pieceGap, the last one too. The connection stays open
      // for another request only with keep-alive and no write error.
      if (!a.pieces.empty()) {
        boost::system::error_code wec;
        for (const auto& piece : a.pieces) {
          std::tie(wec, std::ignore) = co_await asio::async_write(s, asio::buffer(piece), kTuple);
          if (wec) break;
          asio::steady_timer t(ioc, a.pieceGap);
          co_await t.async_wait(kTuple);
        }
        if (wec || !keepAlive) break;
        continue;
      }
      // Announces the full Content-Length but sends half the body (a body of "abcd" sends "ab"),
      // then closes with a zero linger so the peer sees a reset.
      if (a.mode == FakeAnswer::Mode::Reset) {
        std::string head = "HTTP/1.1 " + std::to_string(a.status) +
                           " X\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" +
                           a.body.substr(0, a.body.size() / 2);
        co_await asio::async_write(s, asio::buffer(head), kTuple);
        boost::system::error_code ignored;
        raw.set_option(tcp::socket::linger(true, 0), ignored);
        raw.close(ignored);
        break;
      }
      // The answer's own headers are added with insert, so repeated names stay. A JSON content
      // type is added only for a non-empty body with no Content-Type of its own.
      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(a.status));
      bool typed = false;
      for (const auto& [k, v] : a.headers) {
        res.insert(k, v);
        if (asciiEqualFold(k, "Content-Type")) typed = true;
      }
      if (!typed && !a.body.empty()) res.set(http::field::content_type, "application/json");
      res.body() = a.body;
      res.keep_alive(keepAlive);
      res.content_length(a.body.size());
      auto [wec, wn] = co_await http::async_write(s, res, kTuple);
      if (wec || !keepAlive) break;
    }
  }

  // Builds a P-256 CA (serial 1) and a leaf for localhost (serial 2) signed by it, and serves the
  // leaf. Only the CA goes to a fresh temporary PEM file, which clients load to trust the leaf;
  // the destructor removes it.
  void makeTLS(const std::string& names) {
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* ca = makeCert(caKey, caKey, nullptr, "fake core test CA", true, 1, {});
    X509* cert = makeCert(key, caKey, ca, "localhost", false, 2, names);
    tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX_use_certificate(tls->native_handle(), cert);
    SSL_CTX_use_PrivateKey(tls->native_handle(), key);
    auto dir = std::filesystem::temp_directory_path();
    std::string pattern = (dir / "fake-core-ca-XXXXXX").string();
    int fd = mkstemp(pattern.data());
    caPath = pattern;
    if (FILE* f = fdopen(fd, "w")) {
      PEM_write_X509(f, ca);
      fclose(f);
    }
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(caKey);
  }
};

// Delegates with default options.
FakeCore::FakeCore() : FakeCore(FakeCoreOptions{}) {}

// TLS is set up before start, so even the first connection sees it. The raw Impl pointer stays
// valid because the destructor calls stop before impl_ is destroyed.
FakeCore::FakeCore(FakeCoreOptions o) : impl_(std::make_unique<Impl>()) {
  if (o.tls) impl_->makeTLS(o.certNames);
  impl_->start([im = impl_.get()](tcp::socket s) { im->accept(std::move(s)); });
}

// The server stops first, then the CA file is removed if one was written.
FakeCore::~FakeCore() {
  impl_->stop();
  if (!impl_->caPath.empty()) std::remove(impl_->caPath.c_str());
}

std::string FakeCore::caFile() const { return impl_->caPath; }

std::size_t FakeCore::tlsHandshakes() const { return impl_->handshakes.load(); }

std::size_t FakeCore::tlsResumed() const { return impl_->resumed.load(); }

std::string FakeCore::lastServerName() const {
  std::lock_guard lk(impl_->mu);
  return impl_->serverName;
}

// Posts the work to ioc and blocks until it reports, so it must be called from a thread other than
// the server's. Closing a socket makes its pending read end with an error. Returns how many idle
// connections were closed.
std::size_t FakeCore::closeIdle() {
  std::promise<std::size_t> done;
  asio::post(impl_->ioc, [&] {
    std::size_t n = 0;
    for (auto& [conn, l] : impl_->live) {
      if (!l.idle) continue;
      boost::system::error_code ignored;
      l.sock->close(ignored);
      ++n;
    }
    done.set_value(n);
  });
  return done.get_future().get();
}

std::uint16_t FakeCore::port() const { return impl_->port; }

// The scheme follows whether TLS is on; the host is always 127.0.0.1.
std::string FakeCore::url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

// Later rules win, because record scans from the back.
void FakeCore::on(std::string method, std::string path, FakeAnswer a) {
  std::lock_guard lk(impl_->mu);
  impl_->rules.push_back({std::move(method), std::move(path), false, std::move(a)});
}

void FakeCore::onPrefix(std::string method, std::string prefix, FakeAnswer a) {
  std::lock_guard lk(impl_->mu);
  impl_->rules.push_back({std::move(method), std::move(prefix), true, std::move(a)});
}

// Queued answers are used once each, in order, before any rule.
void FakeCore::push(FakeAnswer a) {
  std::lock_guard lk(impl_->mu);
  impl_->queue.push_back(std::move(a));
}

void FakeCore::setDefault(FakeAnswer a) {
  std::lock_guard lk(impl_->mu);
  impl_->fallback = std::move(a);
}

// Returns a copy taken under the lock.
std::vector<FakeRequest> FakeCore::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->reqs;
}

std::size_t FakeCore::requestCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->reqs.size();
}

// Returns a default FakeRequest when nothing has been recorded.
FakeRequest FakeCore::last() const {
  std::lock_guard lk(impl_->mu);
  return impl_->reqs.empty() ? FakeRequest{} : impl_->reqs.back();
}

// True once at least n requests have been recorded since the last reset; false if the timeout
// passes first.
bool FakeCore::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->reqs.size() >= n; });
}

std::size_t FakeCore::connectionsAccepted() const { return impl_->accepted.load(); }

std::size_t FakeCore::connectionsOpen() const { return impl_->open.load(); }

std::size_t FakeCore::connectionsPeak() const { return impl_->peak.load(); }

// Clears the recorded requests, queue and rules, and restores the default answer. Connection and
// TLS counters and open connections are left as they are.
void FakeCore::reset() {
  std::lock_guard lk(impl_->mu);
  impl_->reqs.clear();
  impl_->queue.clear();
  impl_->rules.clear();
  impl_->fallback = FakeAnswer{200, "{}"};
}

}  // namespace ostrel::testing
