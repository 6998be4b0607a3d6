// A frame-level HTTP/2 client over TLS for hostile-client tests. Frames and
// HPACK blocks are built by hand, so a test can send what no well-behaved
// client would: a request side that never ends, a header block without its
// end, one dynamic-table entry referenced over and over, a zero window.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::testing::h2wire {

enum FrameType : std::uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoaway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};
enum Flag : std::uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4 };
enum Setting : std::uint16_t { kInitialWindowSize = 4, kMaxHeaderListSize = 6 };
enum ErrorCode : std::uint32_t { kNoError = 0, kInternalError = 2, kRefusedStream = 7, kCancel = 8 };

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t id = 0;
  std::string payload;
  /// A HEADERS frame's fields, decoded in connection order.
  std::vector<std::pair<std::string, std::string>> fields;

  std::string field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return v;
    }
    return {};
  }
  std::uint32_t u32(std::size_t at) const {
    if (payload.size() < at + 4) return 0xffffffff;
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(payload[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  }
  /// The error code of RST_STREAM or GOAWAY.
  std::uint32_t errorCode() const { return type == kGoaway ? u32(4) : u32(0); }
};

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t id, std::string_view payload) {
  std::string f;
  std::size_t n = payload.size();
  f.push_back(static_cast<char>(n >> 16));
  f.push_back(static_cast<char>(n >> 8));
  f.push_back(static_cast<char>(n));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<char>((id >> s) & (s == 24 ? 0x7f : 0xff)));
  f.append(payload);
  return f;
}

inline std::string settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& kv) {
  std::string p;
  for (auto [k, v] : kv) {
    p.push_back(static_cast<char>(k >> 8));
    p.push_back(static_cast<char>(k));
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<char>(v >> s));
  }
  return frame(kSettings, 0, 0, p);
}

inline std::string windowUpdate(std::uint32_t id, std::uint32_t inc) {
  std::string p;
  for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<char>(inc >> s));
  return frame(kWindowUpdate, 0, id, p);
}

// --- HPACK (RFC 7541), no Huffman coding.

/// An integer with an n-bit prefix whose other bits are `high`.
inline std::string hpInt(int n, std::uint8_t high, std::size_t v) {
  std::string out;
  std::size_t max = (1u << n) - 1;
  if (v < max) {
    out.push_back(static_cast<char>(high | v));
    return out;
  }
  out.push_back(static_cast<char>(high | max));
  v -= max;
  while (v >= 128) {
    out.push_back(static_cast<char>(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
inline std::string hpString(std::string_view s) { return hpInt(7, 0, s.size()) + std::string(s); }
/// A field from the static (1..61) or dynamic (62..) table.
inline std::string hpIndexed(std::size_t i) { return hpInt(7, 0x80, i); }
/// A literal field with a new name; `index` adds it to the dynamic table.
inline std::string hpLiteral(std::string_view name, std::string_view value, bool index) {
  return std::string(1, static_cast<char>(index ? 0x40 : 0x00)) + hpString(name) + hpString(value);
}
/// A literal value for a static-table name, not indexed.
inline std::string hpNamed(std::size_t nameIndex, std::string_view value) {
  return hpInt(4, 0x00, nameIndex) + hpString(value);
}
/// :method, :scheme https, :path and :authority, none of them indexed.
inline std::string requestBlock(std::string_view method, std::string_view path) {
  std::string b = method == "GET" ? hpIndexed(2) : hpNamed(2, method);
  b += hpIndexed(7);
  b += hpNamed(4, path);
  b += hpNamed(1, "localhost");
  return b;
}

/// The server's header blocks decoded with nghttp2's own HPACK decoder (its
/// table spans the connection: every block goes through, in order).
class Inflater {
 public:
  Inflater() { nghttp2_hd_inflate_new(&in_); }
  ~Inflater() { nghttp2_hd_inflate_del(in_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  std::vector<std::pair<std::string, std::string>> decode(std::string_view block) {
    std::vector<std::pair<std::string, std::string>> out;
    auto* p = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t n = nghttp2_hd_inflate_hd2(in_, &nv, &flags, p, left, 1);
      if (n < 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        out.emplace_back(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                         std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(in_);
        break;
      }
      if (n == 0 && left == 0) break;
    }
    return out;
  }

 private:
  nghttp2_hd_inflater* in_ = nullptr;
};

/// A blocking TLS connection speaking HTTP/2 frames, with time limits on
/// every wait.
class Client {
 public:
  /// Connects to 127.0.0.1:port with ALPN h2, sends the preface and a SETTINGS
  /// frame with extra (empty: none), and acknowledges the server's SETTINGS as
  /// frames are read. rcvbuf, when set, caps the socket's receive buffer.
  explicit Client(int port, const std::vector<std::pair<std::uint16_t, std::uint32_t>>& extra = {}, int rcvbuf = 0) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx_, kAlpn, sizeof kAlpn);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return;
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    if (std::string_view(reinterpret_cast<const char*>(p), n) != "h2") return;
    ok_ = send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + settings(extra));
  }
  ~Client() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return ok_; }
  bool closed() const { return closed_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) {
        closed_ = true;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  /// The next frame within limit; nullopt when the limit passed or the
  /// connection ended (closed() then tells).
  std::optional<Frame> next(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (in_.size() >= 9) {
        std::size_t len = static_cast<std::size_t>(static_cast<unsigned char>(in_[0])) << 16 |
                          static_cast<std::size_t>(static_cast<unsigned char>(in_[1])) << 8 |
                          static_cast<unsigned char>(in_[2]);
        if (in_.size() >= 9 + len) {
          Frame f;
          f.type = static_cast<std::uint8_t>(in_[3]);
          f.flags = static_cast<std::uint8_t>(in_[4]);
          f.id = (static_cast<std::uint32_t>(static_cast<unsigned char>(in_[5])) << 24 |
                  static_cast<std::uint32_t>(static_cast<unsigned char>(in_[6])) << 16 |
                  static_cast<std::uint32_t>(static_cast<unsigned char>(in_[7])) << 8 |
                  static_cast<unsigned char>(in_[8])) &
                 0x7fffffff;
          f.payload = in_.substr(9, len);
          in_.erase(0, 9 + len);
          if (f.type == kHeaders) f.fields = inflater_.decode(f.payload);
          if (f.type == kSettings && !(f.flags & kAck)) send(frame(kSettings, kAck, 0, ""));
          return f;
        }
      }
      if (closed_ || !fill(until)) return std::nullopt;
    }
  }

  /// Reads frames until one satisfies pred; nullopt when the limit passed or
  /// the connection ended first.
  std::optional<Frame> until(const std::function<bool(const Frame&)>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto f = next(left);
      if (!f) return std::nullopt;
      if (pred(*f)) return f;
    }
  }

  /// Reads (and drops) frames until the server ends the connection; true when
  /// it did within limit.
  bool waitClosed(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      next(left);
    }
    return true;
  }

 private:
  // Reads what arrives before `until` into in_; false on time-out or end.
  bool fill(std::chrono::steady_clock::time_point until) {
    for (;;) {
      if (SSL_pending(ssl_) == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r == 0) return false;
        if (r < 0) continue;
      }
      char buf[16384];
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        in_.append(buf, static_cast<std::size_t>(n));
        return true;
      }
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_WANT_READ) continue;
      closed_ = true;
      return false;
    }
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
  bool closed_ = false;
  std::string in_;
  Inflater inflater_;
};

}  // namespace ostrel::testing::h2wire
