/*
 * Wraps one accepted TCP socket, with or without an OpenSSL session over the same descriptor,
 * behind non-blocking tryRead and tryWrite calls plus coroutine waits. Callers try an operation
 * and, on would_block, await waitRead or let writeAll wait on the socket. sslError records a read
 * that needs writing, or a write that needs reading, in readWantsWrite_ and writeWantsRead_.
 * handshake comes before TLS reads and writes. After close, reads, writes and waits report
 * operation_aborted, while the SSL object lives until destruction.
 */
#include "http/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <tuple>

namespace ostrel::http::detail {

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// SSL_get_error reads the thread's error queue, which must be empty before each
// TLS call. Emptying an empty queue still walks and frees all its slots, a
// cost paid on every read and write, so it is emptied only when it holds one.
void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}
}  // namespace

// Option failures are ignored; without a ctx the transport is plain TCP and ssl_ stays null.
// OpenSSL reads and writes the descriptor directly, not through asio.
Transport::Transport(tcp::socket sock, SSL_CTX* ctx) : sock_(std::move(sock)) {
  error_code ec;
  sock_.non_blocking(true, ec);
  sock_.set_option(tcp::no_delay(true), ec);
  if (ctx) {
    ssl_ = SSL_new(ctx);
    if (ssl_) SSL_set_fd(ssl_, sock_.native_handle());
  }
}

Transport::~Transport() {
  if (ssl_) SSL_free(ssl_);
}

void Transport::close() {
  // closed_ is also what loops and waits check after they resume.
  if (closed_) return;
  closed_ = true;
  error_code ec;
  sock_.close(ec);
}

void Transport::holdUntilShutdown() {
  if (closed_ || corked_) return;
  // corked_ makes the setsockopt run once per connection.
  corked_ = true;
  const int cork = 1;
  ::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
}

void Transport::shutdownWrite() {
  if (closed_) return;
  // A handshake that never finished gets no close_notify, only the FIN.
  if (ssl_ && SSL_is_init_finished(ssl_)) {
    // Corked, close_notify leaves with the FIN in one segment instead of two:
    // the FIN pushes out whatever the cork holds.
    holdUntilShutdown();
    clearErrors();
    SSL_shutdown(ssl_);  // non-blocking: at most queues close_notify
  }
  ::shutdown(sock_.native_handle(), SHUT_WR);
}

bool Transport::nothingUnread() {
  if (closed_) return false;
  if (ssl_ && SSL_has_pending(ssl_) != 0) return false;
  int unread = 0;
  // An ioctl failure counts as unread data, so the answer leans toward false.
  return ::ioctl(sock_.native_handle(), FIONREAD, &unread) == 0 && unread == 0;
}

error_code Transport::sslError(int rc, bool reading) {
  int err = SSL_get_error(ssl_, rc);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      // A write blocked on incoming data sets writeWantsRead_, which writeAll reads to wait for
      // readability; the read side mirrors this in readWantsWrite_.
      if (!reading) writeWantsRead_ = true;
      return asio::error::would_block;
    case SSL_ERROR_WANT_WRITE:
      if (reading) readWantsWrite_ = true;
      return asio::error::would_block;
    case SSL_ERROR_ZERO_RETURN: return asio::error::eof;
    case SSL_ERROR_SYSCALL: {
      int e = errno;
      // No queued error plus errno 0 or a zero return means the peer dropped TCP without
      // close_notify; that is reported as plain EOF.
      if (ERR_peek_error() == 0 && (e == 0 || rc == 0)) return asio::error::eof;
      if (unsigned long code = ERR_get_error())
        return error_code(static_cast<int>(code), asio::error::get_ssl_category());
      return error_code(e, boost::system::system_category());
    }
    default: {
      unsigned long code = ERR_get_error();
      if (code == 0) return asio::error::fault;
      return error_code(static_cast<int>(code), asio::error::get_ssl_category());
    }
  }
}

asio::awaitable<error_code> Transport::handshake() {
  if (!ssl_) co_return error_code{};
  for (;;) {
    // Checked on each round, so a close() during the wait ends the handshake.
    if (closed_) co_return asio::error::operation_aborted;
    clearErrors();
    int rc = SSL_accept(ssl_);
    if (rc == 1) {
      // From here on every record read or written whole gives its buffer back.
      SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
      co_return error_code{};
    }
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // A handshake that waits on its client holds no buffers meanwhile.
      SSL_free_buffers(ssl_);
      auto w = err == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write;
      auto [ec] = co_await sock_.async_wait(w, kTuple);
      if (ec) co_return ec;
      continue;
    }
    co_return sslError(rc, true);
  }
}

std::string_view Transport::alpn() const {
  if (!ssl_) return {};
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl_, &p, &n);
  // Empty without TLS or when no protocol was selected.
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

std::size_t Transport::tryRead(char* p, std::size_t n, error_code& ec) {
  ec.clear();
  drained_ = false;
  if (closed_) {
    ec = asio::error::operation_aborted;
    return 0;
  }
  if (!ssl_) {
    for (;;) {
      ssize_t r = ::recv(sock_.native_handle(), p, n, 0);
      if (r > 0) {
        // drained_ marks a short read: asking for 65536 bytes and getting 1200 suggests the socket
        // is empty for now.
        drained_ = static_cast<std::size_t>(r) < n;
        return static_cast<std::size_t>(r);
      }
      if (r == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ec = asio::error::would_block;
      } else {
        ec = error_code(errno, boost::system::system_category());
      }
      return 0;
    }
  }
  readWantsWrite_ = false;
  clearErrors();
  std::size_t got = 0;
  int rc = SSL_read_ex(ssl_, p, n, &got);
  if (rc == 1) {
    // Bytes OpenSSL still holds keep drained_ false even after a short read.
    drained_ = got < n && SSL_has_pending(ssl_) == 0;
    return got;
  }
  ec = sslError(rc, true);
  return 0;
}

asio::awaitable<error_code> Transport::waitRead() {
  if (closed_) co_return asio::error::operation_aborted;
  auto [ec] = co_await sock_.async_wait(readWait(), kTuple);
  // A close() during the wait may let it end without error; closed_ turns that into
  // operation_aborted.
  if (!ec && closed_) ec = asio::error::operation_aborted;
  co_return ec;
}

std::size_t Transport::tryWrite(const char* p, std::size_t n, error_code& ec) {
  ec.clear();
  if (closed_) {
    ec = asio::error::operation_aborted;
    return 0;
  }
  std::size_t done = 0;
  while (done < n) {
    if (!ssl_) {
      // MSG_NOSIGNAL turns a send to a peer-closed socket into EPIPE instead of SIGPIPE.
      ssize_t r = ::send(sock_.native_handle(), p + done, n - done, MSG_NOSIGNAL);
      if (r >= 0) {
        done += static_cast<std::size_t>(r);
        continue;
      }
      if (errno == EINTR) continue;
      ec = (errno == EAGAIN || errno == EWOULDBLOCK) ? error_code(asio::error::would_block)
                                                     : error_code(errno, boost::system::system_category());
      // The partial count comes back with would_block, so the caller resumes where the kernel
      // stopped.
      return done;
    }
    writeWantsRead_ = false;
    clearErrors();
    std::size_t w = 0;
    int rc = SSL_write_ex(ssl_, p + done, n - done, &w);
    if (rc == 1) {
      done += w;
      continue;
    }
    ec = sslError(rc, false);
    return done;
  }
  return done;
}

asio::awaitable<error_code> Transport::writeAll(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    error_code ec;
    done += tryWrite(data.data() + done, data.size() - done, ec);
    if (!ec) continue;
    if (ec != asio::error::would_block) co_return ec;
    // The direction comes from the last tryWrite: TLS may need incoming data before it can write.
    auto w = writeWantsRead_ ? tcp::socket::wait_read : tcp::socket::wait_write;
    auto [wec] = co_await sock_.async_wait(w, kTuple);
    if (wec) co_return wec;
    if (closed_) co_return asio::error::operation_aborted;
  }
  co_return error_code{};
}

std::string errorText(const error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  if (ec.category() == asio::error::get_ssl_category()) {
    char buf[256];
    // SSL codes were stored as int; going through unsigned int restores the 32-bit pattern instead
    // of sign-extending a code whose top bit is set.
    ERR_error_string_n(static_cast<unsigned long>(static_cast<unsigned int>(ec.value())), buf, sizeof buf);
    return buf;
  }
  return ec.message();
}

std::span<char> scratch() {
  // One 64 KiB buffer per thread, shared by every caller on that thread: its contents last only
  // until the next user on the same thread writes to it.
  thread_local std::array<char, 64 * 1024> buf;
  return std::span<char>(buf.data(), buf.size());
}

}  // namespace ostrel::http::detail
