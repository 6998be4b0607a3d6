// Private to the core client: one client's way to the core, shared by the
// pools of every loop (dial target, time-out, TLS client context, budget), and the
// TLS session a pool keeps for its next connection.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/error.h"
#include "core/client.h"
#include "core/dial_target.h"

namespace ostrel::core::detail {

namespace asio = boost::asio;

/// What every loop's pool of one client shares; never changed after make.
struct Upstream {
  DialTarget target;
  std::chrono::nanoseconds timeout{0};  // zero or less: none
  std::shared_ptr<asio::ssl::context> tls;
  std::uint64_t id = 0;
  Limits limits;
  /// Pools made so far (one per loop): the next one's index in the split.
  mutable std::atomic<unsigned> loopsSeen{0};

  /// Builds the TLS settings of an https dial target (the platform's trust store
  /// through OpenSSL's default verify paths, TLS 1.2 at least).
  static Result<std::shared_ptr<const Upstream>> make(DialTarget r, std::chrono::nanoseconds timeout,
                                                      Limits limits = {});
  /// Loop `index`'s part of the budget: (slots, of which the captive portal's).
  std::pair<std::size_t, std::size_t> share(unsigned index) const;
  bool timed() const { return timeout > std::chrono::nanoseconds::zero(); }
};

/// The TLS session of a pool's last connection, offered to its next one so
/// that the handshake is a resumption. Used from one loop only.
class SessionCache {
 public:
  SessionCache() = default;
  ~SessionCache();
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;

  /// Offers the kept session to ssl, and keeps the sessions ssl gets from
  /// now on (each in place of the one kept).
  void attach(SSL* ssl);
  /// Keeps session (owned from now on).
  void keep(SSL_SESSION* session);

 private:
  SSL_SESSION* session_ = nullptr;
};

}  // namespace ostrel::core::detail
