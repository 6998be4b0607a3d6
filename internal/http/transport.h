// A TCP connection with or without TLS, driven in reactor style: reads and
// writes are tried without blocking and the loop waits for readiness only when
// the kernel has nothing. OpenSSL sits directly on the socket, so an idle
// connection holds no read buffer (SSL_MODE_RELEASE_BUFFERS) and bytes are not
// copied through a BIO pair.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::http::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

class Transport {
 public:
  /// ctx null: plain TCP.
  Transport(tcp::socket sock, SSL_CTX* ctx);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  bool tls() const { return ssl_ != nullptr; }
  bool closed() const { return closed_; }
  tcp::socket& socket() { return sock_; }

  /// The TLS handshake; a no-op without TLS.
  asio::awaitable<error_code> handshake();
  /// Whether the finished handshake resumed a session from a ticket.
  bool resumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }
  /// The protocol chosen by ALPN ("h2", "http/1.1" or empty).
  std::string_view alpn() const;

  /// One read without waiting: bytes read, or ec would_block / eof / failure.
  std::size_t tryRead(char* p, std::size_t n, error_code& ec);
  /// Whether the last tryRead left nothing behind: it returned less than asked
  /// and TLS holds no further bytes. The kernel had no more at that moment, so
  /// another read would only come back empty; wait for readiness instead.
  bool drained() const { return drained_; }
  /// Waits until tryRead may make progress.
  asio::awaitable<error_code> waitRead();
  /// What waitRead waits for: readable, or writable when TLS must write
  /// before it can read on.
  tcp::socket::wait_type readWait() const { return readWantsWrite_ ? tcp::socket::wait_write : tcp::socket::wait_read; }
  /// Ends the socket's pending waits with operation_aborted; the connection
  /// stays open.
  void cancelWaits() {
    error_code ec;
    sock_.cancel(ec);
  }
  /// Gives back the TLS record buffers while nothing is expected soon (kept
  /// while they still hold bytes).
  void releaseBuffers() {
    if (ssl_) SSL_free_buffers(ssl_);
  }
  /// Writes everything, waiting as needed.
  asio::awaitable<error_code> writeAll(std::string_view data);
  /// Writes what goes without waiting; returns the bytes written (ec would_block
  /// when the rest must wait).
  std::size_t tryWrite(const char* p, std::size_t n, error_code& ec);

  /// Closes at once; pending waits end with operation_aborted.
  void close();
  /// Sends close_notify (best effort) and half-closes the TCP connection so
  /// that a final answer reaches the peer before the reset of a full close.
  void shutdownWrite();
  /// Holds what is written next until shutdownWrite, which sends it with
  /// close_notify and the FIN in as few segments as it fills. Only for an
  /// answer that is the connection's last.
  void holdUntilShutdown();
  /// Whether no byte from the peer waits to be read: none buffered by TLS and
  /// none in the socket's receive buffer. A close with bytes unread there
  /// resets the connection, and the reset drops what is still on its way.
  bool nothingUnread();

 private:
  error_code sslError(int rc, bool reading);

  tcp::socket sock_;
  SSL* ssl_ = nullptr;
  bool closed_ = false;
  bool drained_ = false;
  bool readWantsWrite_ = false;
  bool writeWantsRead_ = false;
  bool corked_ = false;
};

/// A per-thread scratch buffer for reads.
std::span<char> scratch();

/// The text of an OpenSSL or system failure for a diagnostics line.
std::string errorText(const error_code& ec);

}  // namespace ostrel::http::detail
