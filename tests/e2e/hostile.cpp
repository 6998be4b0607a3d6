/*
 * Raw TLS client tools for hostile-traffic tests against the daemon on 127.0.0.1. A TlsConn blocks
 * only during its handshake and is nonblocking afterwards. Its reads all append to one accumulated
 * buffer, and it keeps closed and broken flags that the later calls honour. handshake performs a
 * one-shot blocking exchange that records the chosen ALPN, any alert received and the answer.
 * Process probes read memory and CPU time from /proc, one of them on a sampling thread. The h2
 * namespace builds HTTP/2 frames and HPACK header blocks and parses received bytes back into
 * frames.
 */
#include "hostile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

namespace ostrel::e2e::hostile {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TlsConn::TlsConn(int port, const std::string& alpn) {
  // A write to a connection the server closed must fail, not kill the test.
  static const bool ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignored;
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Every early return leaves ok_ false, and send and read then refuse to work if no SSL object
  // exists.
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ctx_ = SSL_CTX_new(TLS_client_method());
  ssl_ = SSL_new(ctx_);
  // On the wire an ALPN list is a length byte followed by the name, so "h2" becomes 0x02 'h' '2'.
  std::string wire(1, static_cast<char>(alpn.size()));
  wire += alpn;
  SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  SSL_set_tlsext_host_name(ssl_, "localhost");
  SSL_set_fd(ssl_, fd_);
  if (SSL_connect(ssl_) != 1) return;
  // From here on nothing blocks: a server that stops reading or writing must
  // not stall the test.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  const unsigned char* chosen = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &chosen, &len);
  // ok_ is true only if the server picked exactly the requested protocol. No selection gives an
  // empty view, which does not match.
  ok_ = std::string_view(reinterpret_cast<const char*>(chosen), len) == alpn;
}

TlsConn::~TlsConn() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

bool TlsConn::send(std::string_view bytes) {
  if (!ssl_ || broken_) return false;
  while (!bytes.empty()) {
    // Each write is at most 16384 bytes. The partial-write mode lets the loop advance by whatever
    // was accepted.
    int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 16384)));
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    int e = SSL_get_error(ssl_, n);
    // WANT_WRITE and WANT_READ mean retry later. Any other error marks the connection both closed
    // and broken.
    if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) {
      closed_ = broken_ = true;
      return false;
    }
    // Never block on a peer that stopped reading: wait a while for room,
    // reading what it sends meanwhile.
    pollfd p{fd_, POLLOUT | POLLIN, 0};
    // A second with no room returns false without setting broken_, so flood keeps trying while the
    // peer is merely stalled.
    if (::poll(&p, 1, 1000) <= 0) return false;
    // Draining what the peer sent can be what lets it resume reading.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) read();
  }
  return true;
}

std::string TlsConn::read(std::chrono::milliseconds wait) {
  // Drains everything already available and returns as soon as some bytes have arrived. It only
  // waits up to the given time while nothing has come. All bytes read are also appended to got_.
  std::string out;
  if (!ssl_ || closed_) return out;
  auto until = Clock::now() + wait;
  for (;;) {
    char buf[16384];
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    int e = SSL_get_error(ssl_, n);
    // A close_notify or an error marks closed_ but not broken_, so writes are still attempted
    // afterwards.
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      closed_ = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (!out.empty() || left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
  }
  got_ += out;
  return out;
}

std::string TlsConn::readUntil(std::string_view needle, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  // Searches everything received on this connection, not just new bytes, so a needle that arrived
  // earlier matches at once. The whole accumulated buffer is returned.
  while (got_.find(needle) == std::string::npos && !closed_ && Clock::now() < until) {
    read(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
  }
  return got_;
}

bool TlsConn::waitClosed(std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  // Closure is only detected by reading, so this loop also consumes and records any data still in
  // flight.
  while (!closed_ && Clock::now() < until) {
    read(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
  }
  return closed_;
}

void TlsConn::abort() {
  if (fd_ < 0) return;
  // A zero linger time makes close send a reset instead of a FIN. The SSL object is kept, but the
  // flags stop send and read from using the closed descriptor.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
  closed_ = broken_ = true;
}

Handshake handshake(int port, const std::vector<std::string>& alpn, std::string_view request) {
  Handshake h;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return h;
  // Unlike TlsConn, this stays blocking, with 2-second send and receive timeouts bounding every
  // step.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return h;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  std::string wire;
  // Example: the list h2, http/1.1 becomes 0x02 h2 0x08 http/1.1. An empty list offers no ALPN at
  // all.
  for (const auto& p : alpn) wire += static_cast<char>(p.size()) + p;
  if (!wire.empty()) {
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_set_fd(ssl, fd);
  SSL_set_app_data(ssl, &h);
  // On reading an alert, the low byte of ret (the alert's description code) is stored in the
  // Handshake found through the app data.
  SSL_set_info_callback(ssl, [](const SSL* s, int where, int ret) {
    if (where & SSL_CB_READ_ALERT) static_cast<Handshake*>(SSL_get_app_data(s))->alert = ret & 0xff;
  });
  if (SSL_connect(ssl) == 1) {
    h.done = true;
    const unsigned char* chosen = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &chosen, &len);
    h.alpn.assign(reinterpret_cast<const char*>(chosen), len);
    // The request is written once. Answers are then collected until the peer closes or the receive
    // timeout expires.
    if (!request.empty() && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      char buf[4096];
      for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) h.answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return h;
}

Flood flood(TlsConn& c, std::string_view piece, std::chrono::milliseconds limit) {
  Flood f;
  auto start = Clock::now();
  // Keeps writing for the whole limit unless a write fails hard. A stalled write just moves on to
  // reading.
  auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start); };
  // Past the server's close_notify and FIN a hostile client writes on: the
  // connection is cut once a write fails.
  while (elapsed() < limit) {
    if (c.send(piece)) {
      f.sent += piece.size();
    } else if (c.broken()) {
      break;
    }
    c.read();
    // halfClosed is set only while its count is still negative, so it keeps the time the server's
    // close was first seen on reads. closed then reports whether a write failed.
    if (c.closed() && f.halfClosed.count() < 0) f.halfClosed = elapsed();
  }
  f.closed = c.broken();
  f.took = elapsed();
  return f;
}

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // A line such as VmRSS:   12345 kB gives 12345, because stol skips the spaces and stops at the
    // unit. A missing process or line returns -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

long cpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line) || line.rfind(')') == std::string::npos) return -1;
  // After the command's closing parenthesis: state, then fields 4 on; utime
  // and stime are fields 14 and 15.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  // Clock ticks are converted to milliseconds: at 100 ticks per second, 250 ticks give 2500 ms.
  return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
}

RssWatch::RssWatch(pid_t pid) : pid_(pid), start_(rssKiB(pid)), peak_(start_) {
  // Samples every 10 ms on its own thread. The compare-exchange loop only ever raises peak_, so a
  // sample of -1 from a vanished process never lowers it.
  t_ = std::thread([this] {
    while (!stop_) {
      long now = rssKiB(pid_);
      long prev = peak_.load();
      while (now > prev && !peak_.compare_exchange_weak(prev, now)) {
      }
      std::this_thread::sleep_for(10ms);
    }
  });
}

RssWatch::~RssWatch() {
  // stop_ must be set before joining, or the sampling loop never ends.
  stop_ = true;
  t_.join();
}

namespace h2 {

// The nine-byte header is a 24-bit big-endian length, the type, the flags, then the stream id with
// its top reserved bit cleared.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  auto len = static_cast<std::uint32_t>(payload.size());
  f.push_back(static_cast<char>(len >> 16));
  f.push_back(static_cast<char>(len >> 8));
  f.push_back(static_cast<char>(len));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>((stream >> shift) & (shift == 24 ? 0x7f : 0xff)));
  f.append(payload);
  return f;
}

// The fixed client connection preface, followed by an empty SETTINGS frame on stream 0.
std::string preface() { return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(kSettings, 0, 0, {}); }

namespace {
// An HPACK integer (RFC 7541 5.1) with an N-bit prefix under the flag bits.
void putInt(std::string& out, std::uint8_t flags, int prefixBits, std::size_t n) {
  // With a 7-bit prefix, 10 fits in one byte. 200 writes the prefix full as 127, then the
  // remaining 73 in a single final byte. A value equal to the max also takes the long form.
  const std::size_t max = (std::size_t{1} << prefixBits) - 1;
  if (n < max) {
    out.push_back(static_cast<char>(flags | n));
    return;
  }
  out.push_back(static_cast<char>(flags | max));
  n -= max;
  while (n >= 128) {
    out.push_back(static_cast<char>((n % 128) | 0x80));
    n /= 128;
  }
  out.push_back(static_cast<char>(n));
}

// A string literal without Huffman coding.
void putString(std::string& out, std::string_view s) {
  // The length uses a 7-bit prefix with the top bit clear, which marks the string as not
  // Huffman-coded.
  putInt(out, 0, 7, s.size());
  out.append(s);
}

std::string literalWith(std::uint8_t head, std::string_view name, std::string_view value) {
  // The head byte selects the literal form: 0x00 is without indexing and 0x40 is with incremental
  // indexing. The name is always sent as a literal, never as an index.
  std::string out(1, static_cast<char>(head));
  putString(out, name);
  putString(out, value);
  return out;
}
}  // namespace

std::string literal(std::string_view name, std::string_view value) { return literalWith(0x00, name, value); }

std::string literalIndexed(std::string_view name, std::string_view value) { return literalWith(0x40, name, value); }

std::string indexed(std::size_t index) {
  std::string out;
  // The top bit marks a fully indexed field, and the index goes in the 7-bit prefix, so index 2 is
  // the single byte 0x82.
  putInt(out, 0x80, 7, index);
  return out;
}

std::string request(std::uint32_t stream, std::string_view method, std::string_view path, std::string_view extra,
                    bool endStream) {
  // The pseudo-headers are non-indexed literals, so they add nothing to the peer's dynamic table.
  // extra is appended as it is. The block goes in one frame with END_HEADERS, plus END_STREAM when
  // no body follows.
  std::string block = literal(":method", method) + literal(":scheme", "https") + literal(":authority", "localhost") +
                      literal(":path", path) + std::string(extra);
  return frame(kHeaders, static_cast<std::uint8_t>(kEndHeaders | (endStream ? kEndStream : 0)), stream, block);
}

std::string rstStream(std::uint32_t stream, std::uint32_t code) {
  std::string p;
  // The payload is the 32-bit error code, big-endian.
  for (int shift : {24, 16, 8, 0}) p.push_back(static_cast<char>((code >> shift) & 0xff));
  return frame(kRstStream, 0, stream, p);
}

std::uint32_t Frame::word(std::size_t at) const {
  // A payload too short for four bytes at that offset gives 0.
  if (payload.size() < at + 4) return 0;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(payload[at + i]);
  return v;
}

std::vector<Frame> frames(std::string_view bytes, std::size_t& offset) {
  std::vector<Frame> out;
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  // Only whole frames are taken. A trailing partial frame stays unread, and offset is left at its
  // start, so a caller can keep offset and call again as the buffer grows.
  while (offset + 9 <= bytes.size()) {
    std::size_t len = byte(offset) << 16 | byte(offset + 1) << 8 | byte(offset + 2);
    if (offset + 9 + len > bytes.size()) break;
    Frame f;
    f.type = static_cast<std::uint8_t>(byte(offset + 3));
    f.flags = static_cast<std::uint8_t>(byte(offset + 4));
    f.stream =
        (byte(offset + 5) << 24 | byte(offset + 6) << 16 | byte(offset + 7) << 8 | byte(offset + 8)) & 0x7fffffff;
    f.payload.assign(bytes.substr(offset + 9, len));
    out.push_back(std::move(f));
    offset += 9 + len;
  }
  return out;
}

}  // namespace h2

}  // namespace ostrel::e2e::hostile
