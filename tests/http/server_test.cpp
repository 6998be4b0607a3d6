// The server end to end over real TLS (and plain TCP where raw bytes are
// needed), with libcurl as the client for HTTP/1.1 and HTTP/2. Where a test is
// about the server's deadlines, it steps the server's clock.
#include "http/server.h"

#include "support/curl_io.h"
#include "support/step_clock.h"
#include "support/test_cert.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ostrel::http::Request;
using ostrel::http::ResponseWriter;
using ostrel::http::Server;
using ostrel::http::ServerOptions;
using ostrel::testing::StepClock;

std::string certDir() { return ostrel::testing::certDir("ostrel-http"); }

// What the test handler saw, for the requests that do not answer at once.
struct Seen {
  std::atomic<int> running{0};
  std::atomic<int> maxRunning{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> finished{0};
};

// Echoes the request as "key=value" lines; /wait?ms=N answers after N ms
// (noting a cancellation), /big answers 100000 bytes, /fields sets fields that
// are the server's own or would break the framing.
ostrel::http::Handler echo(Seen& seen) {
  return [&seen](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.rawPath == "/wait") {
      int now = ++seen.running;
      int prev = seen.maxRunning.load();
      while (now > prev && !seen.maxRunning.compare_exchange_weak(prev, now)) {
      }
      int ms = std::atoi(r.rawQuery.substr(3).c_str());
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      --seen.running;
      if (ec) {
        ++seen.cancelled;
        co_return;
      }
      ++seen.finished;
      w.write("waited\n");
      co_return;
    }
    if (r.rawPath == "/big") {
      w.write(std::string(100000, 'b'));
      co_return;
    }
    if (r.rawPath == "/fields") {
      // Fields the server owns, and values that would break the framing.
      for (const char* own : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade"}) {
        w.header().set(own, "x");
      }
      w.header().set("Content-Length", "1");
      w.header().set("X-Nul", std::string("a\0b", 3));
      w.header().set("X-Split", "a\r\nX-Injected: 1");
      w.write("fields\n");
      co_return;
    }
    std::string body;
    char buf[7];
    for (;;) {
      auto [ec, n] = co_await r.body->read(buf);
      body.append(buf, n);
      if (ec) {
        if (ec != asio::error::eof) body += "<" + ec.message() + ">";
        break;
      }
    }
    w.header().set("X-Echo", "yes");
    w.writeHeader(r.rawPath == "/created" ? 201 : 200);
    std::string out = "method=" + r.method + "\ntarget=" + r.target + "\nrawPath=" + r.rawPath + "\npath=" + r.path +
                      "\nquery=" + r.rawQuery +
                      "\ncl=" + (r.contentLength ? std::to_string(*r.contentLength) : "none") +
                      "\nremote=" + r.remoteAddr + "\nx=" + std::string(r.headers.get("X-Test").value_or("-")) +
                      "\nbody=" + body + "\n";
    w.write(out);
  };
}

struct Running {
  Seen seen;
  std::unique_ptr<Server> srv;
  std::string addr;
  std::atomic<bool> fatal{false};

  // clock, when given, is the server's: its deadlines pass as the test steps it.
  explicit Running(ServerOptions opt, std::string listen = "127.0.0.1:0", StepClock* clock = nullptr,
                   ostrel::http::QuickHandler quick = {}) {
    if (clock) opt.clock = clock->source();
    if (!opt.plain) {
      opt.certFile = certDir() + "/cert.pem";
      opt.keyFile = certDir() + "/key.pem";
    }
    opt.threads = 2;
    srv = std::make_unique<Server>(echo(seen), std::move(quick), opt);
    auto [a, err] = srv->listen(listen);
    EXPECT_FALSE(err) << err.text();
    addr = a;
    srv->serve([this](const ostrel::Error&) { fatal = true; });
  }
  ~Running() { srv->shutdown(2s); }
  std::string port() const { return addr.substr(addr.rfind(':') + 1); }
};

struct Reply {
  long status = 0;
  long version = 0;  // CURL_HTTP_VERSION_*
  std::string body;
  std::map<std::string, std::string> headers;
  CURLcode rc = CURLE_OK;
};

using ostrel::testing::curlio::collectBody;
using ostrel::testing::curlio::collectHeader;
using ostrel::testing::curlio::setRequest;
using ostrel::testing::curlio::Upload;

CURL* prepare(const std::string& url, bool h2, Reply& r) {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  return c;
}

void finish(CURL* c, Reply& r) {
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &r.version);
  curl_easy_cleanup(c);
}

struct Call {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::string> headers;
  std::optional<std::string> body;     // sent with Content-Length
  std::optional<std::string> chunked;  // sent without a length
  long timeoutMs = 60000;
};

Reply request(const std::string& base, bool h2, const Call& call) {
  Reply r;
  CURL* c = prepare(base + call.path, h2, r);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, call.timeoutMs);
  Upload up;
  curl_slist* hs = setRequest(c, {call.method, call.headers, call.body, call.chunked, h2}, up);
  r.rc = curl_easy_perform(c);
  finish(c, r);
  curl_slist_free_all(hs);
  return r;
}

std::string field(const std::string& body, const std::string& key) {
  std::string b = "\n" + body;
  auto p = b.find("\n" + key + "=");
  if (p == std::string::npos) return "<absent>";
  p += key.size() + 2;
  return b.substr(p, b.find('\n', p) - p);
}

class Tls : public ::testing::TestWithParam<bool> {};  // true: HTTP/2

TEST_P(Tls, RequestFieldsAndBodies) {
  bool h2 = GetParam();
  Running s(ServerOptions{});
  std::string base = "https://" + s.addr;
  struct Case {
    Call call;
    std::map<std::string, std::string> want;
  } cases[] = {
      {{"GET", "/a%2Fb/c%20d?x=1&y=%20", {"X-Test: hello"}},
       {{"method", "GET"},
        {"rawPath", "/a%2Fb/c%20d"},
        {"path", "/a/b/c d"},
        {"query", "x=1&y=%20"},
        {"target", "/a%2Fb/c%20d?x=1&y=%20"},
        {"cl", "0"},
        {"x", "hello"},
        {"body", ""}}},
      {{"POST", "/p", {}, std::string("hello world")}, {{"method", "POST"}, {"cl", "11"}, {"body", "hello world"}}},
      {{"PUT", "/c", {}, std::nullopt, std::string(5000, 'z')}, {{"cl", "none"}, {"body", std::string(5000, 'z')}}},
      {{"GET", "/", {}, std::nullopt}, {{"rawPath", "/"}, {"path", "/"}, {"query", ""}}},
      {{"get", "/lower"}, {{"method", "get"}}},
      {{"GET", "/padded", {"X-Test:   padded\t "}}, {{"x", "padded"}}},
      // Beyond the initial HTTP/2 stream window: reading must reopen it.
      {{"POST", "/large", {}, std::string(300000, 'L')}, {{"cl", "300000"}, {"body", std::string(300000, 'L')}}},
      {{"DELETE", "/x?"}, {{"method", "DELETE"}, {"query", ""}, {"rawPath", "/x"}}},
  };
  for (const auto& c : cases) {
    Reply r = request(base, h2, c.call);
    ASSERT_EQ(r.rc, CURLE_OK) << c.call.path << ": " << curl_easy_strerror(r.rc);
    EXPECT_EQ(r.status, 200) << c.call.path;
    EXPECT_EQ(r.version, h2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(r.headers["x-echo"], "yes");
    EXPECT_FALSE(r.headers["date"].empty());
    EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
    EXPECT_EQ(field(r.body, "remote").rfind("127.0.0.1:", 0), 0u) << r.body;
    for (const auto& [k, v] : c.want) EXPECT_EQ(field(r.body, k), v) << c.call.method << " " << c.call.path << " " << k;
  }
  // HEAD: the length of the answer, no body.
  Reply head = request(base, h2, {"HEAD", "/h"});
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_NE(head.headers["content-length"], "0");
  // Status and a large answer.
  EXPECT_EQ(request(base, h2, {"POST", "/created", {}, std::string("x")}).status, 201);
  Reply big = request(base, h2, {"GET", "/big"});
  EXPECT_EQ(big.body, std::string(100000, 'b'));
}

TEST_P(Tls, ClientGoneCancelsHandler) {
  bool h2 = GetParam();
  Running s(ServerOptions{});
  Call call{"GET", "/wait?ms=5000"};
  call.timeoutMs = 300;
  Reply r = request("https://" + s.addr, h2, call);
  EXPECT_EQ(r.rc, CURLE_OPERATION_TIMEDOUT);
  for (int i = 0; i < 200 && s.seen.cancelled == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.seen.cancelled.load(), 1);
  EXPECT_EQ(s.seen.finished.load(), 0);
}

// Both protocols send what a handler set by one policy: the connection's and
// the framing's fields are the server's own, and CR, LF and NUL become spaces.
TEST_P(Tls, ServerOwnFieldsDroppedValuesCleaned) {
  bool h2 = GetParam();
  Running s(ServerOptions{});
  Reply r = request("https://" + s.addr, h2, {"GET", "/fields"});
  ASSERT_EQ(r.rc, CURLE_OK) << curl_easy_strerror(r.rc);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "fields\n");
  EXPECT_EQ(r.headers["content-length"], "7");
  for (const char* gone :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "x-injected"}) {
    EXPECT_EQ(r.headers.count(gone), 0u) << gone << ": " << r.headers[gone];
  }
  EXPECT_EQ(r.headers["x-nul"], "a b");
  EXPECT_EQ(r.headers["x-split"], "a  X-Injected: 1");
}

// The session tickets leave corked together; the socket must not stay corked
// after them, or every small answer would wait for the kernel's cork timer
// (200 ms) before it leaves.
TEST_P(Tls, FirstAnswerIsNotHeldBackAfterTheTickets) {
  bool h2 = GetParam();
  Running s(ServerOptions{});
  const long tls13 = CURL_SSLVERSION_TLSv1_3, tls12 = CURL_SSLVERSION_TLSv1_2;
  const long max13 = CURL_SSLVERSION_MAX_TLSv1_3, max12 = CURL_SSLVERSION_MAX_TLSv1_2;
  for (long version : {tls13 | max13, tls12 | max12}) {
    SCOPED_TRACE((version & 0xffff) == tls13 ? "TLS 1.3" : "TLS 1.2");
    curl_off_t fastest = -1;
    for (int i = 0; i < 3; ++i) {
      Reply r;
      CURL* c = prepare("https://" + s.addr + "/", h2, r);
      curl_easy_setopt(c, CURLOPT_SSLVERSION, version);
      ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
      curl_off_t sent = 0, first = 0;  // microseconds from the start
      curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &sent);
      curl_easy_getinfo(c, CURLINFO_STARTTRANSFER_TIME_T, &first);
      finish(c, r);
      EXPECT_EQ(r.status, 200);
      if (fastest < 0 || first - sent < fastest) fastest = first - sent;
    }
    EXPECT_LT(fastest, 150000) << "microseconds from the request to the first byte of the answer";
  }
}

TEST_P(Tls, QuickHandlerAnswersOrHandsOn) {
  bool h2 = GetParam();
  std::atomic<int> offered{0};
  auto quick = [&offered](ResponseWriter& w, Request& r) {
    ++offered;
    if (r.rawPath == "/throw") throw std::runtime_error("quick handler failed");
    if (r.rawPath != "/quick") return false;
    w.header().set("X-Quick", r.method);
    w.writeHeader(203);
    w.write("quick " + r.rawQuery + "\n");
    return true;
  };
  Running s(ServerOptions{}, "127.0.0.1:0", nullptr, quick);
  const std::string base = "https://" + s.addr;
  Reply r = request(base, h2, {"GET", "/quick?a=1"});
  EXPECT_EQ(r.status, 203);
  EXPECT_EQ(r.body, "quick a=1\n");
  EXPECT_EQ(r.headers["x-quick"], "GET");
  EXPECT_EQ(r.headers["content-length"], "10");
  EXPECT_FALSE(r.headers["date"].empty());
  EXPECT_EQ(r.headers.count("x-echo"), 0u);
  Reply head = request(base, h2, {"HEAD", "/quick"});
  EXPECT_EQ(head.status, 203);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.headers["content-length"], "7");
  // Answered before its body is read: the body is left to the connection.
  Reply posted = request(base, h2, {"POST", "/quick", {}, std::string(1000, 'p')});
  EXPECT_EQ(posted.rc, CURLE_OK) << curl_easy_strerror(posted.rc);
  EXPECT_EQ(posted.status, 203);
  // Declined: the handler gets the request as it came.
  Reply echoed = request(base, h2, {"POST", "/echo?x=1", {}, std::string("hello")});
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.headers["x-echo"], "yes");
  EXPECT_EQ(field(echoed.body, "rawPath"), "/echo");
  EXPECT_EQ(field(echoed.body, "query"), "x=1");
  EXPECT_EQ(field(echoed.body, "body"), "hello");
  // A quick handler that throws fails its request as a handler that throws
  // does; the server goes on.
  Reply failed = request(base, h2, {"GET", "/throw"});
  EXPECT_NE(failed.rc, CURLE_OK);
  EXPECT_EQ(request(base, h2, {"GET", "/quick"}).status, 203);
  EXPECT_EQ(offered.load(), 6);
}

INSTANTIATE_TEST_SUITE_P(Protocols, Tls, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("h2") : std::string("h1"); });

TEST(Http2, ManyConcurrentStreamsOnOneConnection) {
  Running s(ServerOptions{});
  CURLM* m = curl_multi_init();
  curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
  constexpr int kN = 60;
  std::vector<Reply> replies(kN);
  std::vector<CURL*> easy;
  for (int i = 0; i < kN; ++i) {
    CURL* c = prepare("https://" + s.addr + "/wait?ms=300", true, replies[i]);
    curl_easy_setopt(c, CURLOPT_PIPEWAIT, 1L);
    curl_multi_add_handle(m, c);
    easy.push_back(c);
  }
  auto t0 = std::chrono::steady_clock::now();
  int still = 0;
  do {
    curl_multi_perform(m, &still);
    curl_multi_poll(m, nullptr, 0, 100, nullptr);
  } while (still > 0);
  auto took = std::chrono::steady_clock::now() - t0;
  long conns = 0;
  for (int i = 0; i < kN; ++i) {
    long n = 0;
    curl_easy_getinfo(easy[i], CURLINFO_NUM_CONNECTS, &n);
    conns += n;
    curl_multi_remove_handle(m, easy[i]);
    finish(easy[i], replies[i]);
    EXPECT_EQ(replies[i].status, 200);
    EXPECT_EQ(replies[i].body, "waited\n");
  }
  curl_multi_cleanup(m);
  EXPECT_LE(conns, 2);
  EXPECT_GE(s.seen.maxRunning.load(), 30);
  EXPECT_LT(took, 5s);
}

int sslClient(const std::string& port, const std::string& flags) {
  std::string cmd = "echo | timeout 10 openssl s_client -connect 127.0.0.1:" + port + " " + flags + " >/dev/null 2>&1";
  return std::system(cmd.c_str());
}

TEST(Tls, VersionsAndAlpn) {
  Running s(ServerOptions{});
  EXPECT_EQ(sslClient(s.port(), "-tls1_2"), 0);
  EXPECT_EQ(sslClient(s.port(), "-tls1_3"), 0);
  // The client is allowed TLS 1.1 here; the server must refuse it.
  EXPECT_NE(sslClient(s.port(), "-tls1_1 -cipher DEFAULT@SECLEVEL=0"), 0);
  EXPECT_EQ(sslClient(s.port(), "-tls1_2 -alpn h2 2>&1 | grep -q 'ALPN protocol: h2' #"), 0);
  std::string cmd = "echo | timeout 10 openssl s_client -connect 127.0.0.1:" + s.port() +
                    " -alpn http/1.1,h2 2>/dev/null | grep -q 'ALPN protocol: h2'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// Raw bytes over plain TCP.
int dial(const std::string& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything the server sends until it closes (or 10 s pass).
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void sendAll(int fd, const std::string& s) {
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
}

// Sends the pieces on a fresh connection, calling between() after each, and
// returns all it got back.
std::string talk(const std::string& addr, std::initializer_list<std::string> pieces,
                 const std::function<void()>& between) {
  int fd = dial(addr);
  if (fd < 0) return "<no connection>";
  for (const auto& p : pieces) {
    ::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
    between();
  }
  std::string got = readAll(fd);
  ::close(fd);
  return got;
}

// The same with the pieces gap apart.
std::string talk(const std::string& addr, std::initializer_list<std::string> pieces,
                 std::chrono::milliseconds gap = 0ms) {
  return talk(addr, pieces, [gap] { std::this_thread::sleep_for(gap); });
}

// An answer that closes the connection ends with close_notify and the FIN,
// which leave with it: the client must not have to wait for a deadline to see
// the end.
TEST(Tls, ClosingAnswerEndsPromptly) {
  Running s(ServerOptions{});
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  auto fastest = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    int fd = dial(s.addr);
    ASSERT_GE(fd, 0);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(SSL_write(ssl, req.data(), static_cast<int>(req.size())), static_cast<int>(req.size()));
    std::string got;
    char buf[4096];
    int n = 0;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    fastest = std::min(fastest, std::chrono::steady_clock::now() - t0);
    EXPECT_EQ(SSL_get_error(ssl, n), SSL_ERROR_ZERO_RETURN) << "the end is close_notify, not a cut";
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200");
    SSL_free(ssl);
    ::close(fd);
  }
  SSL_CTX_free(ctx);
  EXPECT_LT(fastest, 150ms);
}

ServerOptions plainOptions() {
  ServerOptions opt;
  opt.plain = true;
  return opt;
}

TEST(Plain, MalformedRequestsGet400AndClose) {
  Running s(plainOptions());
  struct Case {
    const char* raw;
    const char* statusLine;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},  // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: \x01\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    std::string got = talk(s.addr, {c.raw});
    EXPECT_EQ(got.substr(0, got.find("\r\n")), c.statusLine) << c.raw;
  }
  // Headers over the limit.
  std::string got = talk(s.addr, {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n"});
  EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_FALSE(s.fatal);
}

TEST(Plain, PipelinedRequestsAnswerInOrder) {
  Running s(plainOptions());
  std::string got =
      talk(s.addr, {"POST /one HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                    "GET /two HTTP/1.1\r\nHost: x\r\n\r\n"
                    "HEAD /three HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"});
  auto one = got.find("rawPath=/one");
  auto two = got.find("rawPath=/two");
  ASSERT_NE(one, std::string::npos) << got;
  ASSERT_NE(two, std::string::npos) << got;
  EXPECT_LT(one, two);
  EXPECT_NE(got.find("body=abc\n"), std::string::npos);
  EXPECT_EQ(got.find("rawPath=/three"), std::string::npos);  // HEAD: no body
  EXPECT_NE(got.find("Connection: close"), std::string::npos);
}

TEST(Plain, ChunkedBodyArrivingInPieces) {
  Running s(plainOptions());
  std::string head = "POST /pieces HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // An empty body whose last chunk trickles in, then a body split mid-line.
  std::string got = talk(s.addr,
                         {head, "0\r\n", "\r", "\n", head, "3\r", "\nabc\r\n", "0\r\n", "\r", "\n",
                          "GET /end HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
                         30ms);
  EXPECT_NE(got.find("body=\n"), std::string::npos) << got;
  EXPECT_NE(got.find("body=abc\n"), std::string::npos) << got;
  EXPECT_NE(got.find("rawPath=/end"), std::string::npos) << got;
  EXPECT_NE(got.find("cl=none"), std::string::npos) << got;
  // A declared body arriving after the header, a few bytes at a time.
  got = talk(s.addr, {"POST /few HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\n", "abc", "d"},
             30ms);
  EXPECT_NE(got.find("body=abcd\n"), std::string::npos) << got;
}

// A kept-alive connection idle past the worker's tick gives its buffers back;
// the next request, even one whose header straddles another tick, is read
// whole.
TEST(Plain, RequestsAfterIdleTicksAreReadWhole) {
  StepClock clock;
  Running s(plainOptions(), "127.0.0.1:0", &clock);
  std::string got = talk(s.addr,
                         {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "GET /b HTTP/1.1\r\nHo",
                          "st: x\r\nConnection: close\r\n\r\n"},
                         [&] { clock.step(*s.srv, 300ms, 10ms); });
  EXPECT_NE(got.find("body=abc\n"), std::string::npos) << got;
  EXPECT_NE(got.find("rawPath=/b"), std::string::npos) << got;
}

// Reads until the server closes, `wait` passes or, when given, `enough` has
// been read; closed tells whether the server closed.
std::string readFor(int fd, std::chrono::milliseconds wait, bool& closed, const std::string& enough = "") {
  const auto poll = std::min<std::chrono::microseconds>(wait, 50ms);
  timeval tv{0, static_cast<suseconds_t>(poll.count())};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  closed = false;
  auto until = std::chrono::steady_clock::now() + wait;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      if (!enough.empty() && out.find(enough) != std::string::npos) break;
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      closed = true;
      break;
    }
  }
  return out;
}

// Looks for a moment after each step of the clock.
constexpr auto kPeek = 20ms;

// Steps the server's clock until it closes fd, for at most limit, reading for
// peek after each tick; the time stepped when it did, and what it sent
// meanwhile in got.
std::optional<std::chrono::milliseconds> stepUntilClosed(StepClock& clock, Running& s, int fd,
                                                         std::chrono::milliseconds limit, std::string& got,
                                                         std::chrono::milliseconds peek = kPeek) {
  bool closed = false;
  return clock.stepUntil(
      *s.srv,
      [&] {
        got += readFor(fd, peek, closed);
        return closed;
      },
      limit);
}

TEST(Plain, SlowHeadersAreCutOthersUnaffected) {
  ServerOptions opt;
  opt.plain = true;
  opt.headerTimeout = 1s;
  StepClock clock;
  Running s(opt, "127.0.0.1:0", &clock);
  int slow = dial(s.addr);
  ASSERT_GE(slow, 0);
  sendAll(slow, "GET / HTTP/1.1\r\nHost: x\r\n");
  // Meanwhile a well-behaved client is served.
  int good = dial(s.addr);
  sendAll(good, "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(readAll(good).find("rawPath=/ok"), std::string::npos);
  ::close(good);
  std::string got;
  auto took = stepUntilClosed(clock, s, slow, 3s, got);
  ::close(slow);
  ASSERT_TRUE(took) << "not closed";
  EXPECT_EQ(got, "");
  EXPECT_GE(*took, 800ms);
  EXPECT_LT(*took, 3s);
}

// A kept-alive connection's next request comes in one segment with the end of
// the client's stream (corked, then the FIN; over TLS without close_notify):
// it is answered and the connection closed at once, not when the wait for a
// further request runs out.
TEST(KeepAlive, LastRequestArrivingWithTheEndIsAnsweredAndClosedAtOnce) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    ServerOptions opt;
    opt.plain = !tls;
    opt.headerTimeout = 4s;
    Running s(opt);
    int fd = dial(s.addr);
    ASSERT_GE(fd, 0);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (tls) {
      ASSERT_EQ(SSL_connect(ssl), 1);
    }
    auto put = [&](const std::string& b) {
      if (tls) {
        SSL_write(ssl, b.data(), static_cast<int>(b.size()));
      } else {
        sendAll(fd, b);
      }
    };
    auto get = [&](char* buf, int n) { return tls ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(fd, buf, n, 0)); };
    std::string got;
    char buf[4096];
    put("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
    for (int n; got.find("body=\n") == std::string::npos && (n = get(buf, sizeof buf)) > 0;) got.append(buf, n);
    ASSERT_NE(got.find("rawPath=/first"), std::string::npos) << got;
    std::this_thread::sleep_for(50ms);  // the server waits for the next request
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    put("GET /second HTTP/1.1\r\nHost: x\r\n\r\n");
    ::shutdown(fd, SHUT_WR);
    auto t0 = std::chrono::steady_clock::now();
    got.clear();
    for (int n; (n = get(buf, sizeof buf)) > 0;) got.append(buf, n);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_NE(got.find("rawPath=/second"), std::string::npos) << got;
    EXPECT_LT(took, 2s) << "the connection was closed only by the wait's deadline";
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
  }
}

// One client connection, over TLS or plain TCP, that asks for a path and
// reads the echo's answer.
struct Asker {
  int fd;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;

  Asker(const std::string& addr, bool tls) : fd(dial(addr)) {
    if (!tls || fd < 0) return;
    ctx = SSL_CTX_new(TLS_client_method());
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) fd = -1;
  }
  ~Asker() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
  }
  std::string ask(const std::string& path) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    if (ssl) {
      SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    } else {
      sendAll(fd, req);
    }
    std::string got;
    char buf[4096];
    while (got.find("body=\n") == std::string::npos) {
      int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  bool closedByServer() const {
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
};

// A kept-alive connection idle for a few ticks parks (no coroutine of it
// stays suspended): the next request is served as ever, and the wait for the
// one after keeps its deadline, even when a TLS record without a request in
// it wakes the parked connection.
TEST(KeepAlive, ParkedConnectionsServeTheNextRequestAndKeepTheirDeadline) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    ServerOptions opt;
    opt.plain = !tls;
    opt.readTimeout = 2s;
    StepClock clock;
    Running s(opt, "127.0.0.1:0", &clock);
    Asker a(s.addr, tls);
    ASSERT_GE(a.fd, 0);
    EXPECT_NE(a.ask("/one").find("rawPath=/one"), std::string::npos);
    clock.step(*s.srv, 500ms, 10ms);
    EXPECT_NE(a.ask("/two").find("rawPath=/two"), std::string::npos);
    clock.step(*s.srv, 500ms, 10ms);
    if (tls) {
      ASSERT_EQ(SSL_key_update(a.ssl, SSL_KEY_UPDATE_NOT_REQUESTED), 1);
      ASSERT_EQ(SSL_do_handshake(a.ssl), 1);
      std::this_thread::sleep_for(50ms);
    }
    // The wait began with the answer to /two, 500 ms ago.
    auto took = clock.stepUntil(
        *s.srv,
        [&] {
          std::this_thread::sleep_for(10ms);
          return a.closedByServer();
        },
        3s);
    ASSERT_TRUE(took) << "not closed";
    EXPECT_GE(*took, 1400ms);
    EXPECT_LE(*took, 1700ms);
  }
}

TEST(Plain, UnreadBodyIsDrainedAndConnectionKept) {
  Running s(plainOptions());
  // /wait never reads its body; the next request on the connection must still parse.
  std::string got = talk(s.addr, {"POST /wait?ms=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"
                                  "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"});
  EXPECT_NE(got.find("waited"), std::string::npos) << got;
  EXPECT_NE(got.find("rawPath=/after"), std::string::npos) << got;
}

// Body bytes the handler does not read: its answer goes out before any is
// discarded; the rest is discarded within a raw byte bound or the connection
// closes. Chunk-size lines, extensions and trailers have limits of their own,
// for a handler reading the body as for the discarding.
TEST(Plain, UnreadAndEndlessBodies) {
  StepClock clock;
  Running s(plainOptions(), "127.0.0.1:0", &clock);
  const std::string chunked = "Host: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string sent;   // before the answer is awaited
    std::string want;   // in the answer
    bool closed;        // the server closes after answering
    std::string after;  // then sent on the same connection (kept open)
  } cases[] = {
      {"unread, length declared, body not sent yet",
       "POST /wait?ms=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", "waited", false,
       "0123456789GET /after HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"unread, declared past the discard bound",
       "POST /wait?ms=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n", "Connection: close", true, ""},
      {"unread, Expect without 100",
       "POST /wait?ms=1 HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", "Connection: close",
       true, ""},
      {"unread, endless chunk-size line", "POST /wait?ms=1 HTTP/1.1\r\n" + chunked + "1;" + std::string(300000, 'x'),
       "waited", true, ""},
      {"unread, endless trailer", "POST /wait?ms=1 HTTP/1.1\r\n" + chunked + "0\r\nX: " + std::string(300000, 'y'),
       "waited", true, ""},
      {"unread, chunked past the discard bound",
       "POST /wait?ms=1 HTTP/1.1\r\n" + chunked + "40000\r\n" + std::string(0x40000, 'z') + "\r\n" + "400\r\n" +
           std::string(0x400, 'z') + "\r\n",
       "waited", true, ""},
      {"read, endless chunk-size line", "POST /echo HTTP/1.1\r\n" + chunked + "1;" + std::string(300000, 'x'),
       "body=<bad chunk>", true, ""},
      {"read, endless trailer", "POST /echo HTTP/1.1\r\n" + chunked + "1\r\na\r\n0\r\nX: " + std::string(300000, 'y'),
       "body=a<header limit exceeded>", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = dial(s.addr);
    ASSERT_GE(fd, 0);
    // A writer that stops when the server closes: the test must see the cut.
    std::thread writer([fd, &c] { ::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL); });
    // A close comes from the bytes sent, not from the time: when one is due,
    // each look waits longer for it.
    std::string got;
    bool closed = stepUntilClosed(clock, s, fd, c.closed ? 3s : 1s, got, c.closed ? 300ms : kPeek).has_value();
    writer.join();
    EXPECT_NE(got.find(c.want), std::string::npos) << got.substr(0, 300);
    EXPECT_EQ(closed, c.closed) << got.substr(0, 300);
    if (!c.after.empty()) {
      sendAll(fd, c.after);
      got = readFor(fd, 1s, closed, "rawPath=/after");
      EXPECT_NE(got.find("rawPath=/after"), std::string::npos) << got;
    }
    ::close(fd);
  }
}

// After the last answer. A client that asked for the close and left nothing
// unread gets the whole answer and a clean end, and the server closes at once:
// a byte sent afterwards meets a closed socket, which answers it with a reset.
// With bytes left unread (pipelined, or a body the handler did not read that
// the client is still sending) the server lingers, reading and dropping them,
// so its close cannot reset the connection under the answer: the client reads
// the answer and a clean end, and a byte it sends afterwards is taken.
TEST(Close, AtOnceOnlyWithNothingLeftUnread) {
  const std::string close = "Host: x\r\nConnection: close\r\n";
  struct Case {
    const char* name;
    std::string sent;
    std::string want;  // in the answer
    bool atOnce;
  } cases[] = {
      {"asked for the close", "GET /a HTTP/1.1\r\n" + close + "\r\n", "rawPath=/a", true},
      {"HTTP/1.0", "GET /a HTTP/1.0\r\nHost: x\r\n\r\n", "rawPath=/a", true},
      {"asked for the close, body read", "POST /a HTTP/1.1\r\n" + close + "Content-Length: 3\r\n\r\nabc", "body=abc",
       true},
      {"pipelined after the close", "GET /a HTTP/1.1\r\n" + close + "\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n",
       "rawPath=/a", false},
      {"body unread, not sent yet", "POST /wait?ms=1 HTTP/1.1\r\n" + close + "Content-Length: 10\r\n\r\n", "waited",
       false},
      {"body unread, still arriving",
       "POST /wait?ms=1 HTTP/1.1\r\n" + close + "Content-Length: 300000\r\n\r\n" + std::string(300000, 'q'), "waited",
       false},
  };
  for (bool tls : {false, true}) {
    ServerOptions opt;
    opt.plain = !tls;
    Running s(opt);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tls ? "tls: " : "plain: ") + c.name);
      int fd = dial(s.addr);
      ASSERT_GE(fd, 0);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (tls) {
        ASSERT_EQ(SSL_connect(ssl), 1);
      }
      // Sent whole before the answer is read: the server discards an unread
      // body only once it has answered.
      if (tls) {
        EXPECT_EQ(SSL_write(ssl, c.sent.data(), static_cast<int>(c.sent.size())), static_cast<int>(c.sent.size()));
      } else {
        sendAll(fd, c.sent);
      }
      std::string got;
      char buf[4096];
      bool cleanEnd = false;
      if (tls) {
        int n = 0;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
        cleanEnd = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
      } else {
        ssize_t n = 0;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
        cleanEnd = n == 0;
      }
      EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200") << got;
      EXPECT_NE(got.find(c.want), std::string::npos) << got;
      EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
      EXPECT_TRUE(cleanEnd) << "the answer ended in a reset: " << std::strerror(errno);
      // The byte after: a reset takes the client's end from CLOSE_WAIT to CLOSE.
      std::this_thread::sleep_for(30ms);
      ASSERT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1);
      // A server that closes at once resets the byte whenever it lands (unread
      // bytes at the close reset too), so a slow machine only delays the CLOSE;
      // one that lingers reads and drops it, and stays until the client's end.
      tcp_info ti{};
      for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(i == 0 ? 100ms : 20ms);
        socklen_t len = sizeof ti;
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len), 0);
        if (!c.atOnce || ti.tcpi_state == TCP_CLOSE) break;
      }
      EXPECT_EQ(ti.tcpi_state, c.atOnce ? TCP_CLOSE : TCP_CLOSE_WAIT)
          << (c.atOnce ? "the server still held the connection" : "the server closed while bytes were unread");
      SSL_free(ssl);
      ::close(fd);
    }
    SSL_CTX_free(ctx);
  }
}

TEST(Shutdown, InFlightFinishesNewRefused) {
  Running s(ServerOptions{});
  std::string base = "https://" + s.addr;
  auto h1 = std::async(std::launch::async, [&] { return request(base, false, {"GET", "/wait?ms=700"}); });
  auto h2 = std::async(std::launch::async, [&] { return request(base, true, {"GET", "/wait?ms=700"}); });
  for (int i = 0; i < 300 && s.seen.running < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s.seen.running.load(), 2);
  auto t0 = std::chrono::steady_clock::now();
  std::thread stopper([&] { s.srv->shutdown(5s); });
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(dial(s.addr), 0);  // the listener is gone
  Reply r1 = h1.get();
  Reply r2 = h2.get();
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body, "waited\n");
  EXPECT_EQ(r1.headers["connection"], "close");
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r2.body, "waited\n");
  EXPECT_EQ(s.seen.finished.load(), 2);
}

TEST(Shutdown, DeadlineCutsWhatIsLeft) {
  Running s(ServerOptions{});
  auto h1 = std::async(std::launch::async, [&] {
    return request("https://" + s.addr, false, {"GET", "/wait?ms=20000"});
  });
  for (int i = 0; i < 300 && s.seen.running < 1; ++i) std::this_thread::sleep_for(10ms);
  auto t0 = std::chrono::steady_clock::now();
  s.srv->shutdown(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_NE(h1.get().rc, CURLE_OK);
  EXPECT_EQ(s.seen.cancelled.load(), 1);
}

// A request may be on its way to a connection with none in progress when the
// shutdown begins (held back by the client, or still in flight): whether the
// connection is new, kept alive, or still in its TLS handshake, a request that
// arrives within a short grace is answered and is the last; silent
// connections close once the grace is over.
TEST(Shutdown, ConnectionsWithoutARequestGetAGrace) {
  const std::string get = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
  {
    StepClock clock;
    Running s(plainOptions(), "127.0.0.1:0", &clock);
    bool closed = false;
    int reused[2] = {dial(s.addr), dial(s.addr)};  // each already served one request
    for (int fd : reused) {
      sendAll(fd, get);
      ASSERT_NE(readFor(fd, 2s, closed, "\nbody=\n").find("200 OK"), std::string::npos);
    }
    int fresh[2] = {dial(s.addr), dial(s.addr)};  // no request yet
    std::this_thread::sleep_for(100ms);

    auto t0 = std::chrono::steady_clock::now();
    auto stepped0 = clock.now();
    auto stopper = std::async(std::launch::async, [&] { s.srv->shutdown(5s); });
    std::this_thread::sleep_for(100ms);
    for (int fd : {reused[0], fresh[0]}) {
      sendAll(fd, get);
      std::string answer = readAll(fd);
      EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    }
    for (int fd : {reused[1], fresh[1]}) {
      std::string got;
      EXPECT_TRUE(stepUntilClosed(clock, s, fd, 2s, got)) << "still open";
      EXPECT_EQ(got, "");
    }
    stopper.get();
    EXPECT_LT(clock.now() - stepped0, 2s) << "the grace is short";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "the grace is short, not the shutdown deadline";
    for (int fd : {reused[0], reused[1], fresh[0], fresh[1]}) ::close(fd);
  }
  {
    Running s(ServerOptions{});
    int fd = dial(s.addr);  // connected; its handshake starts after the shutdown began
    std::this_thread::sleep_for(100ms);
    auto stopper = std::async(std::launch::async, [&] { s.srv->shutdown(5s); });
    std::this_thread::sleep_for(100ms);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    ASSERT_EQ(SSL_write(ssl, get.data(), static_cast<int>(get.size())), static_cast<int>(get.size()));
    std::string answer;
    char buf[4096];
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
  }
}

// Connections that the kernel completed while the loop was busy wait in the
// listener's queue; closing the listener would reset them after their client
// (a load balancer, say) has sent a request. They are served instead.
TEST(Shutdown, ConnectionsQueuedAtTheListenerAreServed) {
  ServerOptions opt = plainOptions();
  opt.threads = 1;
  // /block holds the only loop, so that nothing is accepted meanwhile.
  Server srv(
      [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        if (r.rawPath == "/block") std::this_thread::sleep_for(400ms);
        w.write("ok\n");
        co_return;
      },
      opt);
  auto [addr, err] = srv.listen("127.0.0.1:0");
  ASSERT_FALSE(err);
  srv.serve([](const ostrel::Error&) {});
  int busy = dial(addr);
  sendAll(busy, "GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  std::vector<int> queued;
  for (int i = 0; i < 4; ++i) {
    queued.push_back(dial(addr));
    sendAll(queued.back(), "GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  std::thread stopper([&] { srv.shutdown(3s); });
  for (int fd : queued) {
    std::string answer = readAll(fd);
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    ::close(fd);
  }
  EXPECT_NE(readAll(busy).find("200 OK"), std::string::npos);
  ::close(busy);
  stopper.join();
}

TEST(Serve, BadCertificateIsFatal) {
  struct Case {
    std::string cert;
    std::string key;
    std::string want;  // start of the error text
  } cases[] = {
      {"/nonexistent/cert.pem", certDir() + "/key.pem", "open /nonexistent/cert.pem: no such file or directory"},
      {"", certDir() + "/key.pem", "open : no such file or directory"},
      {certDir() + "/cert.pem", "", "open : no such file or directory"},
      {certDir() + "/key.pem", certDir() + "/key.pem", "tls: "},
  };
  for (const auto& c : cases) {
    ServerOptions opt;
    opt.certFile = c.cert;
    opt.keyFile = c.key;
    Server srv([](ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; }, opt);
    ASSERT_FALSE(srv.listen("127.0.0.1:0").err);
    std::promise<std::string> got;
    srv.serve([&](const ostrel::Error& e) { got.set_value(e.text()); });
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get().rfind(c.want, 0), 0u) << c.cert;
    srv.shutdown(1s);
  }
}

TEST(Listen, AddressesAndDualStack) {
  ServerOptions opt;
  opt.plain = true;
  {
    Server srv([](ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; }, opt);
    auto [a, err] = srv.listen("127.0.0.1:0");
    ASSERT_FALSE(err);
    EXPECT_EQ(a.rfind("127.0.0.1:", 0), 0u);
    EXPECT_NE(a, "127.0.0.1:0");
    Server other([](ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; }, opt);
    auto [b, err2] = other.listen(a);
    EXPECT_TRUE(err2);  // in use
    EXPECT_TRUE(other.listen("127.0.0.1:99999").err);
    EXPECT_TRUE(other.listen("nocolon").err);
  }
  Running s(opt, ":0");
  EXPECT_EQ(s.addr.rfind("[::]:", 0), 0u) << s.addr;
  std::string got = talk("127.0.0.1:" + s.port(), {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"});
  EXPECT_EQ(field(got, "remote").rfind("[::ffff:127.0.0.1]:", 0), 0u) << got;
}

}  // namespace
