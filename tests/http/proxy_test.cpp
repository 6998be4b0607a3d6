// The server's front for replicas behind a load balancer, over real sockets:
// the PROXY header from trusted peers before TLS (the peer it names, the
// failures that close the connection before TLS), peers that are not trusted,
// and TLS session tickets under keys from a file shared by servers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "http/ticket_keys.h"
#include "metrics/metrics.h"
#include "support/test_cert.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ostrel::http::Request;
using ostrel::http::ResponseWriter;
using ostrel::http::Server;
using ostrel::http::ServerOptions;

// Loopback sources of these tests' own: one trusted, one not.
constexpr const char* kTrusted = "127.0.0.61";
constexpr const char* kStranger = "127.0.0.62";

// Holds the test certificate and the key files these tests write.
std::string tempDir() { return ostrel::testing::certDir("ostrel-proxy"); }

// Opens with truncation, so writing the same name again replaces the old contents. The rotation
// test relies on this. The temporary stream is closed at the end of the statement, so the file is
// complete before the path is returned.
std::string writeFile(const std::string& name, const std::string& bytes) {
  std::string path = tempDir() + "/" + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

// A key whose every byte is b: name, HMAC secret and AES key.
std::string key(char b) { return std::string(80, b); }

// Runs one TLS server whose only handler echoes the peer address it was given. Each test reads
// that echo back to see which address the server settled on.
struct Running {
  std::unique_ptr<Server> srv;
  std::uint16_t port = 0;
  // Receives the text of any error passed to the serve callback;
  // AFileThatDoesNotLoadIsFatalAtStart polls it.
  std::string fatal;

  // Takes the options by value so that the certificate, key and thread count can be filled in over
  // whatever the test set.
  explicit Running(ServerOptions opt) {
    opt.certFile = tempDir() + "/cert.pem";
    opt.keyFile = tempDir() + "/key.pem";
    opt.threads = 2;
    auto echoPeer = [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
      w.write("remote=" + r.remoteAddr + "\n");
      co_return;
    };
    srv = std::make_unique<Server>(echoPeer, opt);
    // Port 0 lets the kernel pick a free port, so several servers can run side by side.
    auto [a, err] = srv->listen("127.0.0.1:0");
    EXPECT_FALSE(err) << err.text();
    port = static_cast<std::uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
    srv->serve([this](const ostrel::Error& e) { fatal = e.text(); });
  }
  // Bounds shutdown to two seconds so that a stuck connection cannot hang the test.
  ~Running() { srv->shutdown(2s); }
};

// Every block must parse, because the parse result is dereferenced without a check.
ServerOptions trusting(std::vector<const char*> blocks) {
  ServerOptions opt;
  for (const char* b : blocks) opt.proxyFrom.push_back(*ostrel::netip::parsePrefix(b));
  return opt;
}

// A TCP connection to the server from a chosen loopback source.
int dialFrom(const char* source, std::uint16_t port) {
  // Binds the client to a chosen 127.x address before connecting, so one host can appear to the
  // server as a trusted or an untrusted peer.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, source, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  // Returns -1 if either bind or connect fails. Callers turn that into "no handshake" or "<no
  // connection>".
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  // A ten-second receive timeout makes a server that never replies or closes fail the test instead
  // of hanging it. This covers SSL_read and recv alike.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reports the ephemeral source port the kernel assigned. Tests use it to build the exact peer
// string the server should report when no header names another peer.
std::uint16_t localPort(int fd) {
  sockaddr_in sa{};
  socklen_t n = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
  return ntohs(sa.sin_port);
}

// Holds one call's outcome. handshake stays false when dialing or TLS fails, and answer stays
// empty when no "remote=" line arrives.
struct Exchange {
  bool handshake = false;
  bool reused = false;
  std::string answer;  // the body line "remote=..."
  std::uint16_t sourcePort = 0;
  // Keeps its own reference to the session, freed by SSL_SESSION_free, so it can be offered in
  // later calls after the connection is gone.
  std::shared_ptr<SSL_SESSION> session;
};

// Describes one client call. It defaults to the trusted source and TLS 1.3. session is borrowed
// from an Exchange that must outlive the call.
struct ClientCall {
  const char* source = kTrusted;
  std::vector<std::string> prefix;  // raw pieces sent before TLS, 50 ms apart
  bool glued = false;               // the last piece leaves in one segment with the ClientHello
  int maxVersion = TLS1_3_VERSION;
  SSL_SESSION* session = nullptr;
};

// Optional raw bytes, then TLS and one HTTP/1.1 request read to the end.
Exchange call(std::uint16_t port, const ClientCall& c) {
  Exchange x;
  int fd = dialFrom(c.source, port);
  if (fd < 0) return x;
  x.sourcePort = localPort(fd);
  // Pieces after the first wait 50 ms, so each piece tends to reach the server on its own and
  // exercise partial header reads.
  for (std::size_t i = 0; i < c.prefix.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    // With glued, MSG_MORE holds the last piece in the kernel so that it leaves together with the
    // ClientHello sent by SSL_connect.
    const bool last = i + 1 == c.prefix.size();
    ::send(fd, c.prefix[i].data(), c.prefix[i].size(), MSG_NOSIGNAL | (last && c.glued ? MSG_MORE : 0));
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Caps the version, which lets the Resumption parameter choose between TLS 1.2 and TLS 1.3.
  SSL_CTX_set_max_proto_version(ctx, c.maxVersion);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // The session must be set before SSL_connect for it to be offered for resumption.
  if (c.session) SSL_set_session(ssl, c.session);
  if (SSL_connect(ssl) == 1) {
    x.handshake = true;
    // Connection: close makes the server end the stream, which ends the read loop below.
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    std::string all;
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    auto at = all.find("remote=");
    // Keeps the text from "remote=" up to the newline. With no newline, find returns npos and the
    // rest of the text is kept.
    if (at != std::string::npos) x.answer = all.substr(at, all.find('\n', at) - at);
    x.reused = SSL_session_reused(ssl) == 1;
    // The session is taken only after the whole response has been read. Under TLS 1.3 the ticket
    // arrives after the handshake and is only processed by SSL_read.
    x.session.reset(SSL_get1_session(ssl), SSL_SESSION_free);
    SSL_shutdown(ssl);
  }
  // Clears this thread's OpenSSL error queue, so a refused handshake leaves no stale errors for
  // the next call.
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return x;
}

// Raw bytes, then whatever comes back until the server closes.
std::string rawReply(std::uint16_t port, const char* source, const std::string& bytes, bool closeAfter = false) {
  // Returns the empty string when the server closes without sending anything. The tests that
  // expect no reply check for exactly that.
  int fd = dialFrom(source, port);
  if (fd < 0) return "<no connection>";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // The half-close sends end-of-stream while still reading, which produces the "closed" failure
  // instead of a timeout.
  if (closeAfter) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Renders the global registry as text and finds the line that starts with the series name followed
// by a space. It returns -1 when no such line exists. For example,
// "ostreld_tls_handshake_failures_total 3" gives 3.
double sample(const std::string& series) {
  std::string scrape;
  ostrel::metrics::Registry::global().render(scrape);
  std::istringstream in(scrape);
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 is a starts-with test.
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

// Checks up to 101 times, 10 ms apart, so the condition has about a second to become true.
template <typename F>
bool eventually(F f) {
  for (int i = 0; i < 100; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// Builds the full series name with its label, so that sample can match it exactly.
std::string source(const char* s) { return std::string(R"(ostreld_connection_sources_total{source=")") + s + "\"}"; }
std::string failure(const char* r) {
  return std::string(R"(ostreld_proxy_header_failures_total{reason=")") + r + "\"}";
}

// Builds a version 2 header: the fixed 12-byte signature, then verCmd and family as given, then
// the body length as two big-endian bytes. kInet's 12 bytes give 0x00 0x0C. verCmd and family are
// passed through unchecked, so cases can send values the server must refuse.
std::string v2(std::uint8_t verCmd, std::uint8_t family, const std::string& body) {
  std::string b("\r\n\r\n\0\r\nQUIT\n", 12);
  b += static_cast<char>(verCmd);
  b += static_cast<char>(family);
  b += static_cast<char>(body.size() >> 8);
  b += static_cast<char>(body.size() & 0xFF);
  return b + body;
}

// 192.0.2.10:40000 -> 198.51.100.1:443
const std::string kInet("\xC0\x00\x02\x0A\xC6\x33\x64\x01\x9C\x40\x01\xBB", 12);

// Lays out 36 bytes: a 16-byte source address, a 16-byte destination address, then the source and
// destination ports in two bytes each.
std::string inet6() {
  std::string b(36, '\0');
  b[0] = '\x20', b[1] = '\x01', b[2] = '\x0d', b[3] = '\xb8', b[15] = '\x05';  // 2001:db8::5
  b[16] = '\x20', b[17] = '\x01', b[18] = '\x0d', b[19] = '\xb8', b[31] = '\x01';
  b[33] = '\x50';  // port 80
  b[34] = '\x01', b[35] = '\xBB';
  return b;
}

// The server's diagnostics lines (standard error), caught in a file while
// the object lives.
class StderrLines {
 public:
  // A serial number per instance gives each capture its own file. stderr is flushed first so
  // earlier buffered output does not land in the file.
  StderrLines() : path_(tempDir() + "/diag-" + std::to_string(++serial_) + ".txt") {
    std::fflush(stderr);
    // Saves the real descriptor 2 so that restore can put it back.
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrLines() { restore(); }
  // Restores stderr before reading, so everything written while capturing is in the file and later
  // lines go to the real stderr.
  std::vector<std::string> take() {
    restore();
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

 private:
  // Idempotent: after the first call saved_ is -1, so the destructor does nothing once take has
  // run.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  static inline int serial_ = 0;
  std::string path_;
  int saved_ = -1;
};

TEST(ProxyHeader, NamesThePeerEverywhereTheRequestSeesIt) {
  // The list mixes a block that does not contain the client with the client's own address, so
  // matching has to look past a block that misses.
  Running s(trusting({"10.9.0.0/16", "127.0.0.61"}));
  struct Case {
    const char* name;
    std::vector<std::string> prefix;
    bool glued;
    // An empty want covers UNKNOWN and LOCAL headers, where the server keeps the TCP peer and
    // counts the source as "local".
    std::string want;  // empty: the TCP peer
    const char* counted;
  };
  // Extra bytes after the address block, covered by the declared length, which the server has to
  // step over.
  const std::string tlv("\x04\x00\x02zz", 5);
  const Case cases[] = {
      {"v1 tcp4", {"PROXY TCP4 192.0.2.10 198.51.100.1 40000 443\r\n"}, false, "192.0.2.10:40000", "proxy_v1"},
      {"v1 tcp6", {"PROXY TCP6 2001:db8::5 2001:db8::1 80 443\r\n"}, false, "[2001:db8::5]:80", "proxy_v1"},
      {"v1 unknown", {"PROXY UNKNOWN\r\n"}, false, "", "local"},
      {"v1 trickled",
       {"PROXY TCP4 192.0", ".2.10 198.51.100.1 4000", "0 443\r\n"},
       false,
       "192.0.2.10:40000",
       "proxy_v1"},
      // The header and the ClientHello in one segment: nothing of TLS is taken.
      {"v1 with hello", {"PROXY TCP4 192.0.2.11 198.51.100.1 40001 443\r\n"}, true, "192.0.2.11:40001", "proxy_v1"},
      {"v2 inet", {v2(0x21, 0x11, kInet)}, false, "192.0.2.10:40000", "proxy_v2"},
      {"v2 inet6 with tlv", {v2(0x21, 0x21, inet6() + tlv)}, true, "[2001:db8::5]:80", "proxy_v2"},
      {"v2 local", {v2(0x20, 0x00, "")}, true, "", "local"},
      {"v2 trickled",
       {v2(0x21, 0x11, kInet).substr(0, 10), v2(0x21, 0x11, kInet).substr(10)},
       false,
       "192.0.2.10:40000",
       "proxy_v2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double before = sample(source(c.counted));
    // Every case must still complete a TLS handshake, including glued cases where the header and
    // ClientHello share a segment.
    Exchange x = call(s.port, {.prefix = c.prefix, .glued = c.glued});
    ASSERT_TRUE(x.handshake);
    const std::string peer = std::string(kTrusted) + ":" + std::to_string(x.sourcePort);
    EXPECT_EQ(x.answer, "remote=" + (c.want.empty() ? peer : c.want));
    // Each case must raise its source counter by exactly one. This is compared against a reading
    // taken just before the call because the registry is global.
    EXPECT_EQ(sample(source(c.counted)), before + 1);
  }
}

TEST(ProxyHeader, TlsDiagnosticsNameTheClientOfTheHeader) {
  Running s(trusting({"127.0.0.61"}));
  StderrLines diag;
  // The line is written before the connection closes, so it is there once
  // the reply has ended.
  rawReply(s.port, kTrusted, "PROXY TCP4 192.0.2.99 198.51.100.1 4444 443\r\nnot TLS at all", true);
  const std::vector<std::string> lines = diag.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" http: TLS handshake error from 192.0.2.99:4444: "), std::string::npos) << lines[0];
}

TEST(ProxyHeader, WithoutAValidHeaderTheTrustedPeerNeverReachesTls) {
  ServerOptions opt = trusting({"127.0.0.61/32"});
  // A short header deadline makes the stalled and empty cases end well within the three-second
  // bound checked below.
  opt.headerTimeout = 400ms;
  Running s(opt);
  struct Case {
    const char* name;
    std::string bytes;
    bool closeAfter;  // end the connection after the bytes
    const char* reason;
  };
  const std::string hello("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11);
  const Case cases[] = {
      {"TLS straight away", hello, false, "missing"},
      {"HTTP request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, "missing"},
      {"v1 bad port", "PROXY TCP4 192.0.2.10 198.51.100.1 040000 443\r\n", false, "malformed"},
      {"v1 family mismatch", "PROXY TCP4 2001:db8::5 198.51.100.1 1 443\r\n", false, "malformed"},
      {"v1 overlong", "PROXY UNKNOWN " + std::string(100, 'x'), false, "too_long"},
      {"v2 udp", v2(0x21, 0x12, kInet), false, "unsupported"},
      {"v2 version 1", v2(0x11, 0x11, kInet), false, "unsupported"},
      {"cut short", "PROXY TCP4 192.0.2.10", true, "closed"},
      {"stalled", "PROXY TCP4 192.0.2.10", false, "timeout"},
      {"nothing at all", "", false, "timeout"},
  };
  // Capture starts after the server is up, so only the per-connection lines land in the file.
  StderrLines diag;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double before = sample(failure(c.reason));
    const double handshakeFailures = sample("ostreld_tls_handshake_failures_total");
    auto t0 = std::chrono::steady_clock::now();
    // Not a byte comes back: no alert, no ServerHello, no HTTP answer.
    EXPECT_EQ(rawReply(s.port, kTrusted, c.bytes, c.closeAfter), "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    // A connection cut at its deadline is counted just after the close.
    EXPECT_TRUE(eventually([&] { return sample(failure(c.reason)) == before + 1; }));
    // An unchanged handshake-failure counter shows TLS was never attempted on these connections.
    EXPECT_EQ(sample("ostreld_tls_handshake_failures_total"), handshakeFailures);
  }
  // One line per connection, naming the TCP peer and the reason.
  const std::vector<std::string> lines = diag.take();
  // Cases run one after another, so line i belongs to case i.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(std::string(" http: PROXY header error from ") + kTrusted + ":"), std::string::npos)
        << lines[i];
    EXPECT_NE(lines[i].find(std::string(": ") + cases[i].reason + ": "), std::string::npos) << lines[i];
  }
}

TEST(ProxyHeader, PeersNotTrustedAreServedAsBefore) {
  for (bool anyTrusted : {true, false}) {
    SCOPED_TRACE(anyTrusted ? "another peer trusted" : "no peer trusted");
    Running s(anyTrusted ? trusting({"127.0.0.61"}) : ServerOptions{});
    const double direct = sample(source("direct"));
    // Without a header: the TCP peer, as before.
    Exchange plain = call(s.port, {.source = kStranger});
    ASSERT_TRUE(plain.handshake);
    EXPECT_EQ(plain.answer, std::string("remote=") + kStranger + ":" + std::to_string(plain.sourcePort));
    // A header from such a peer is only bytes that TLS refuses: no device picks
    // the address it is looked up by.
    const double handshakeFailures = sample("ostreld_tls_handshake_failures_total");
    const char* who = anyTrusted ? kStranger : kTrusted;
    Exchange spoof = call(s.port, {.source = who, .prefix = {"PROXY TCP4 192.0.2.10 198.51.100.1 40000 443\r\n"}});
    EXPECT_FALSE(spoof.handshake);
    Exchange spoof2 = call(s.port, {.source = who, .prefix = {v2(0x21, 0x11, kInet)}});
    EXPECT_FALSE(spoof2.handshake);
    // Both spoof attempts fail as ordinary TLS handshakes.
    EXPECT_EQ(sample("ostreld_tls_handshake_failures_total"), handshakeFailures + 2);
    // All three calls are counted as direct: the plain call and both spoof attempts.
    EXPECT_EQ(sample(source("direct")), direct + 3);
  }
}

TEST(TicketKeys, FileSizes) {
  struct Case {
    std::size_t size;
    std::size_t keys;  // 0: refused
    bool aes256;
  };
  const Case cases[] = {
      {80, 1, true},  {160, 2, true},  {240, 3, true},  // a multiple of 80 and of 48 reads as 80-byte keys
      {48, 1, false}, {96, 2, false},  {80 * 64, 64, true}, {0, 0, false},
      {79, 0, false}, {100, 0, false}, {80 * 65, 0, false}, {48 * 110, 0, false},
  };
  for (const auto& c : cases) {
    std::string bytes;
    // Bytes cycle modulo 251, so slicing at a wrong offset or stride yields different bytes and
    // the comparisons fail.
    for (std::size_t i = 0; i < c.size; ++i) bytes += static_cast<char>(i % 251);
    auto [keys, err] = ostrel::http::detail::parseTicketKeys(bytes);
    if (c.keys == 0) {
      EXPECT_TRUE(err) << c.size;
      continue;
    }
    ASSERT_FALSE(err) << c.size << ": " << err.text();
    ASSERT_EQ(keys->size(), c.keys) << c.size;
    const std::size_t each = c.aes256 ? 80 : 48;
    const std::size_t secret = c.aes256 ? 32 : 16;
    // Checking the last key catches stride errors that the first key would hide.
    const auto& last = keys->back();
    const std::size_t at = (c.keys - 1) * each;
    EXPECT_EQ(last.aes256, c.aes256);
    EXPECT_EQ(std::string(last.name.begin(), last.name.end()), bytes.substr(at, 16));
    // Only the first secret bytes are compared, since a 48-byte key fills just 16 bytes of each
    // field.
    EXPECT_EQ(std::string(last.hmac.begin(), last.hmac.begin() + secret), bytes.substr(at + 16, secret));
    EXPECT_EQ(std::string(last.aes.begin(), last.aes.begin() + secret), bytes.substr(at + 16 + secret, secret));
  }
}

class Resumption : public ::testing::TestWithParam<int> {};  // the client's highest TLS version

TEST_P(Resumption, AcrossServersThatShareTheKeyFile) {
  const int version = GetParam();
  // Servers a and b share a two-key file, c has an unrelated key, and own has no file at all.
  const std::string shared = writeFile("shared.key", key('a') + key('b'));
  const std::string other = writeFile("other.key", key('c'));
  auto with = [](const std::string& file) {
    ServerOptions o;
    o.ticketKeyFile = file;
    return o;
  };
  Running a(with(shared)), b(with(shared)), c(with(other)), own(ServerOptions{});
  Exchange first = call(a.port, {.source = kStranger, .maxVersion = version});
  ASSERT_TRUE(first.handshake && !first.reused);
  const double resumed = sample(R"(ostreld_tls_handshakes_total{kind="resumed"})");
  const double full = sample(R"(ostreld_tls_handshakes_total{kind="full"})");
  Exchange onB = call(b.port, {.source = kStranger, .maxVersion = version, .session = first.session.get()});
  EXPECT_TRUE(onB.handshake && onB.reused);
  Exchange onC = call(c.port, {.source = kStranger, .maxVersion = version, .session = first.session.get()});
  EXPECT_TRUE(onC.handshake && !onC.reused);
  Exchange onOwn = call(own.port, {.source = kStranger, .maxVersion = version, .session = first.session.get()});
  EXPECT_TRUE(onOwn.handshake && !onOwn.reused);
  EXPECT_EQ(sample(R"(ostreld_tls_handshakes_total{kind="resumed"})"), resumed + 1);
  // Only b resumes. c and own fall back to full handshakes, which makes two.
  EXPECT_EQ(sample(R"(ostreld_tls_handshakes_total{kind="full"})"), full + 2);
  // Without a file a server still resumes its own sessions, as before.
  Exchange mine = call(own.port, {.source = kStranger, .maxVersion = version});
  Exchange again = call(own.port, {.source = kStranger, .maxVersion = version, .session = mine.session.get()});
  EXPECT_TRUE(again.handshake && again.reused);
}

TEST_P(Resumption, ReloadRotatesKeys) {
  const int version = GetParam();
  // The name includes the version so that the two parameterized runs never share a file.
  const std::string file = writeFile("rotate-" + std::to_string(version) + ".key", key('a'));
  ServerOptions opt;
  opt.ticketKeyFile = file;
  Running s(opt);
  Exchange underA = call(s.port, {.source = kStranger, .maxVersion = version});
  ASSERT_TRUE(underA.handshake);

  // A new first key: tickets under the old one still resume (and come back
  // under the new one).
  writeFile("rotate-" + std::to_string(version) + ".key", key('b') + key('a'));
  // A falsy Error means the reload succeeded.
  ASSERT_FALSE(s.srv->reloadTicketKeys());
  Exchange rotated = call(s.port, {.source = kStranger, .maxVersion = version, .session = underA.session.get()});
  EXPECT_TRUE(rotated.handshake && rotated.reused);

  // A file that does not load leaves the keys in service.
  writeFile("rotate-" + std::to_string(version) + ".key", "short");
  ostrel::Error bad = s.srv->reloadTicketKeys();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.text(),
            "tls session ticket keys: " + file + ": 5 bytes is not a whole number of 80-byte (or 48-byte) keys");
  Exchange kept = call(s.port, {.source = kStranger, .maxVersion = version, .session = underA.session.get()});
  EXPECT_TRUE(kept.handshake && kept.reused);

  // The old key gone: its tickets no longer resume, the new ones do.
  Exchange underB = call(s.port, {.source = kStranger, .maxVersion = version});
  writeFile("rotate-" + std::to_string(version) + ".key", key('b'));
  ASSERT_FALSE(s.srv->reloadTicketKeys());
  Exchange gone = call(s.port, {.source = kStranger, .maxVersion = version, .session = underA.session.get()});
  EXPECT_TRUE(gone.handshake && !gone.reused);
  Exchange stays = call(s.port, {.source = kStranger, .maxVersion = version, .session = underB.session.get()});
  EXPECT_TRUE(stays.handshake && stays.reused);
}

INSTANTIATE_TEST_SUITE_P(Versions, Resumption, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const auto& p) { return p.param == TLS1_2_VERSION ? "Tls12" : "Tls13"; });

TEST(TicketKeys, AFileThatDoesNotLoadIsFatalAtStart) {
  for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"/nonexistent/tickets.key",
            "tls session ticket keys: open /nonexistent/tickets.key: no such file or directory"},
           {writeFile("odd.key", std::string(81, 'x')),
            "tls session ticket keys: " + tempDir() +
                "/odd.key: 81 bytes is not a whole number of 80-byte (or 48-byte) keys"},
       }) {
    ServerOptions opt;
    opt.ticketKeyFile = path;
    Running s(opt);
    // Waits up to about a second for serve to report the fatal error.
    for (int i = 0; i < 100 && s.fatal.empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(s.fatal, want);
  }
}

}  // namespace
