// Tools for playing a hostile client against the real daemon: a raw TLS
// connection (bytes exactly as written, HTTP/1.1 or HTTP/2 by ALPN), HTTP/2
// frames built by hand, and the daemon's resident memory sampled while an
// attack runs.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrel::e2e::hostile {

/// One TLS connection to 127.0.0.1:port, certificate unchecked.
class TlsConn {
 public:
  TlsConn(int port, const std::string& alpn);
  ~TlsConn();
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  /// The handshake completed with this ALPN protocol.
  bool ok() const { return ok_; }
  /// Writes every byte; false when the peer has not taken them within a
  /// second, or the connection is broken.
  bool send(std::string_view bytes);
  /// Reads whatever has arrived within wait (none: at most what is there now).
  /// Sets closed() when the peer closed or reset the connection.
  std::string read(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  /// Reads until needle shows up, the peer closes, or limit passes; all read so far.
  std::string readUntil(std::string_view needle, std::chrono::milliseconds limit);
  /// Whether the peer closed the connection within limit (anything it sends meanwhile is kept in got()).
  bool waitClosed(std::chrono::milliseconds limit);
  /// The peer ended its side (close_notify, FIN or reset).
  bool closed() const { return closed_; }
  /// A write failed: the connection is gone for good.
  bool broken() const { return broken_; }
  /// Everything read so far.
  const std::string& got() const { return got_; }
  /// Goes away at once: no close_notify, a reset if anything is unread.
  void abort();

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
  bool closed_ = false;
  bool broken_ = false;
  std::string got_;
};

/// How a TLS handshake with 127.0.0.1:port went, and what came back for one
/// request sent after it.
struct Handshake {
  bool done = false;   // the handshake completed
  std::string alpn;    // the protocol the server chose; empty when none
  int alert = -1;      // the description of the alert the server sent, if any
  std::string answer;  // everything read until the server closed (or 2 s passed)
};

/// Offers these ALPN protocols (none: no ALPN extension at all) and, once the
/// handshake is done, sends request, if any.
Handshake handshake(int port, const std::vector<std::string>& alpn, std::string_view request = {});

/// The result of writing a stream of bytes for as long as the server takes them.
struct Flood {
  std::uint64_t sent = 0;                    // bytes written
  bool closed = false;                       // the server cut the connection (a write failed)
  std::chrono::milliseconds took{};          // from the start until the cut (or limit)
  std::chrono::milliseconds halfClosed{-1};  // until the server ended its side, when it did
};

/// Writes `piece` again and again, reading (and keeping in c.got()) whatever
/// the server answers, until a write fails or limit passes.
Flood flood(TlsConn& c, std::string_view piece, std::chrono::milliseconds limit);

/// Kibibytes resident (VmRSS in /proc/PID/status); -1 when unreadable.
long rssKiB(pid_t pid);

/// CPU time the process has used, user and system, in milliseconds (at the
/// kernel's tick resolution); -1 when unreadable.
long cpuMs(pid_t pid);

/// Samples a process's resident memory every 10 ms in the background.
class RssWatch {
 public:
  explicit RssWatch(pid_t pid);
  ~RssWatch();
  RssWatch(const RssWatch&) = delete;
  RssWatch& operator=(const RssWatch&) = delete;

  long startKiB() const { return start_; }
  long peakKiB() const { return peak_.load(); }
  /// Peak minus start.
  long growthKiB() const { return peak_.load() - start_; }

 private:
  pid_t pid_;
  long start_;
  std::atomic<long> peak_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// ---- HTTP/2 frames -----------------------------------------------------------

namespace h2 {
constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kGoaway = 0x7;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kAck = 0x1;
constexpr std::uint32_t kCancel = 0x8;

/// The client connection preface followed by an empty SETTINGS frame.
std::string preface();
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload);
/// A literal header field without indexing, new name (HPACK 6.2.2), no Huffman.
std::string literal(std::string_view name, std::string_view value);
/// The same with incremental indexing (HPACK 6.2.1): the field enters the
/// dynamic table, first at index 62.
std::string literalIndexed(std::string_view name, std::string_view value);
/// An indexed header field (HPACK 6.1): one byte for indexes below 127.
std::string indexed(std::size_t index);
/// A HEADERS frame (END_HEADERS set) with :method, :scheme https, :authority,
/// :path and the extra fields given, already HPACK-encoded.
std::string request(std::uint32_t stream, std::string_view method, std::string_view path, std::string_view extra = {},
                    bool endStream = true);
std::string rstStream(std::uint32_t stream, std::uint32_t code);

constexpr std::uint8_t kPriority = 0x2, kPing = 0x6, kWindowUpdate = 0x8, kContinuation = 0x9;
constexpr std::uint32_t kProtocolError = 0x1, kCompressionError = 0x9, kEnhanceYourCalm = 0xb;

/// A frame read back from the server.
struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
  /// The 32-bit word at byte `at` of the payload (0 when short).
  std::uint32_t word(std::size_t at) const;
};

/// The complete frames in bytes from offset on; offset moves past them.
std::vector<Frame> frames(std::string_view bytes, std::size_t& offset);
}  // namespace h2

}  // namespace ostrel::e2e::hostile
