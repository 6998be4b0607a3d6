#include "core/upstream.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>

namespace ostrel::core::detail {

namespace {

std::atomic<std::uint64_t> nextUpstreamId{1};

// Where an SSL object keeps its cache (Asio's engine owns SSL's app data).
int cacheIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int newSession(SSL* ssl, SSL_SESSION* session) {
  auto* cache = static_cast<SessionCache*>(SSL_get_ex_data(ssl, cacheIndex()));
  if (cache == nullptr) return 0;
  // A copy: OpenSSL marks the connection's own session not resumable when
  // that connection ends without a close_notify, as cores often end them.
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) cache->keep(copy);
  return 0;
}

// Part i of n when total is split as evenly as whole numbers allow.
std::size_t part(std::size_t total, unsigned n, unsigned i) { return total / n + (i < total % n ? 1 : 0); }

}  // namespace

Result<std::shared_ptr<const Upstream>> Upstream::make(DialTarget r, std::chrono::nanoseconds timeout, Limits limits) {
  auto t = std::make_shared<Upstream>();
  t->timeout = timeout;
  t->limits = limits;
  t->id = nextUpstreamId.fetch_add(1);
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
    SSL_CTX_sess_set_new_cb(ctx, &newSession);
  }
  t->target = std::move(r);
  return {std::move(t), Error()};
}

SessionCache::~SessionCache() {
  if (session_ != nullptr) SSL_SESSION_free(session_);
}

void SessionCache::keep(SSL_SESSION* session) {
  if (session_ != nullptr) SSL_SESSION_free(session_);
  session_ = session;
}

void SessionCache::attach(SSL* ssl) {
  SSL_set_ex_data(ssl, cacheIndex(), this);
  if (session_ != nullptr) SSL_set_session(ssl, session_);
}

std::pair<std::size_t, std::size_t> Upstream::share(unsigned index) const {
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

}  // namespace ostrel::core::detail
