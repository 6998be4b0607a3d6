// Hostile and broken clients against the real daemon over loopback, one row
// per attack. Each row attacks with one connection and must see the
// connection closed, or its answer, within the row's bound, while the
// daemon's resident memory grows by less than kMaxGrowthKiB.
//
// Adding a row: write `Outcome attack(Ctx&)` with the helpers of hostile.h
// (TlsConn with ALPN "http/1.1" for raw HTTP/1.1 bytes, or "h2" with frames
// from h2::; flood() to keep writing until the server cuts), return whether
// the cut or answer came and when, and add {name, attack, bound} to kRows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "hostile.h"
#include "support/fake_core.h"

namespace ostrel::e2e {
namespace {

using namespace std::chrono_literals;
using namespace hostile;
using testing::FakeAnswer;
using testing::FakeCore;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

constexpr long kMaxGrowthKiB = 32 * 1024;
const std::string kToken = "hostile-token";

struct Ctx {
  Daemon& d;
  FakeCore& core;
};

struct Outcome {
  bool ok = false;  // closed, reset or answered as the row wants
  ms took{};        // until then
  std::string detail;
};

struct Row {
  const char* name;
  std::function<Outcome(Ctx&)> attack;
  ms bound;
};

ms since(Clock::time_point t0) { return std::chrono::duration_cast<ms>(Clock::now() - t0); }

std::string head(const std::string& s) { return s.substr(0, s.find("\r\n")); }

// ---- HTTP/1.1: lines that never end ----------------------------------------

Outcome endless(Ctx& x, const std::string& start, char filler) {
  TlsConn c(x.d.port(), "http/1.1");
  if (!c.ok()) return {false, {}, "no TLS connection"};
  auto t0 = Clock::now();
  c.send("POST /health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" + start);
  Flood f = flood(c, std::string(16 * 1024, filler), 10s);
  bool answered = head(c.got()) == "HTTP/1.1 404 Not Found";
  return {f.closed && answered, since(t0),
          "sent " + std::to_string(f.sent) + " bytes, answer and close_notify after " +
              std::to_string(f.halfClosed.count()) + " ms, cut=" + std::to_string(f.closed) +
              ", got: " + head(c.got())};
}

Outcome endlessChunkLine(Ctx& x) { return endless(x, "1;ext=", 'x'); }
Outcome endlessTrailer(Ctx& x) { return endless(x, "0\r\nX-Trailer: ", 'y'); }

// ---- HTTP/1.1: answers given without reading the body --------------------------

// Sends only the header and waits for the answer.
Outcome refusal(Ctx& x, const std::string& request, const std::string& statusLine, bool thenClosed,
                const std::string& rest = {}) {
  TlsConn c(x.d.port(), "http/1.1");
  if (!c.ok()) return {false, {}, "no TLS connection"};
  auto t0 = Clock::now();
  c.send(request);
  std::string got = c.readUntil("\r\n\r\n", 5s);
  Outcome o{head(got) == statusLine, since(t0), "got: " + got};
  if (thenClosed) {
    o.ok = o.ok && c.waitClosed(2s);
  } else if (!rest.empty()) {
    // The body after all, then a second request on the same connection.
    c.send(rest);
    std::string more = c.readUntil("HTTP/1.1 200 OK", 5s);
    o.ok = o.ok && more.find("HTTP/1.1 200 OK") != std::string::npos;
    o.detail = "got: " + more;
  }
  return o;
}

const std::string kAuth = "Authorization: Bearer " + kToken + "\r\n";

Outcome tooLarge(Ctx& x) {
  return refusal(x,
                 "PUT /v1/subscriptions/big HTTP/1.1\r\nHost: localhost\r\n" + kAuth +
                     "Content-Type: application/json\r\nContent-Length: 100000000\r\n\r\n",
                 "HTTP/1.1 413 Payload Too Large", true);
}

Outcome tooLargeExpect(Ctx& x) {
  return refusal(x,
                 "PUT /v1/subscriptions/big HTTP/1.1\r\nHost: localhost\r\n" + kAuth +
                     "Expect: 100-continue\r\nContent-Length: 100000000\r\n\r\n",
                 "HTTP/1.1 413 Payload Too Large", true);
}

Outcome notFoundUnread(Ctx& x) {
  return refusal(x, "POST /nowhere HTTP/1.1\r\nHost: localhost\r\nContent-Length: 40\r\n\r\n", "HTTP/1.1 404 Not Found",
                 false, std::string(40, 'z') + "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
}

Outcome unauthorizedExpect(Ctx& x) {
  return refusal(x,
                 "PUT /v1/subscriptions/s HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
                 "Content-Length: 20\r\n\r\n",
                 "HTTP/1.1 401 Unauthorized", true);
}

// ---- HTTP/1.1: framing that a proxy in front may read differently ----------

// One write: the request, then a second one where a reader that took the
// first as having no body would see it. Exactly one answer must come, then the
// close, and the second request must never reach a handler.
Outcome oneAnswerThenClosed(Ctx& x, const std::string& request, const std::string& statusLine) {
  TlsConn c(x.d.port(), "http/1.1");
  if (!c.ok()) return {false, {}, "no TLS connection"};
  auto t0 = Clock::now();
  c.send(request + "GET /capport/api HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = c.waitClosed(2s);
  Outcome o{false, since(t0), "got: " + c.got()};
  std::size_t answers = 0;
  for (std::size_t at = c.got().find("HTTP/1."); at != std::string::npos; at = c.got().find("HTTP/1.", at + 1)) {
    ++answers;
  }
  bool reached = x.d.waitForLog("\"path\":\"/capport/api\"", 200ms).has_value();
  o.ok = closed && answers == 1 && head(c.got()) == statusLine && !reached;
  if (reached) o.detail += " (the second request was served)";
  return o;
}

std::function<Outcome(Ctx&)> refusedFraming(const std::string& start, const std::string& fields,
                                            const std::string& body, const std::string& statusLine) {
  return [=](Ctx& x) { return oneAnswerThenClosed(x, start + "\r\nHost: x\r\n" + fields + "\r\n" + body, statusLine); };
}

const std::string kPost = "POST /health HTTP/1.1";
const std::string k400 = "HTTP/1.1 400 Bad Request";
const std::string k501 = "HTTP/1.1 501 Not Implemented";

// ---- TLS: ALPN --------------------------------------------------------------

// A client offering only protocols we do not speak fails the handshake with
// no_application_protocol; one offering none, or ours among others, is served.
Outcome alpnWithoutCommonProtocol(Ctx& x) {
  constexpr int kNoApplicationProtocol = 120;
  auto t0 = Clock::now();
  Handshake foreign = handshake(x.d.port(), {"spdy/3"});
  Handshake none = handshake(x.d.port(), {}, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  Handshake mixed = handshake(x.d.port(), {"spdy/3", "http/1.1"});
  Outcome o{!foreign.done && foreign.alert == kNoApplicationProtocol && none.done && none.alpn.empty() &&
                head(none.answer) == "HTTP/1.1 200 OK" && mixed.done && mixed.alpn == "http/1.1",
            since(t0)};
  o.detail = "spdy/3: done=" + std::to_string(foreign.done) + " alpn=" + foreign.alpn +
             " alert=" + std::to_string(foreign.alert) + "; none: alpn=" + none.alpn + " answer " + head(none.answer) +
             "; spdy/3,http/1.1: alpn=" + mixed.alpn;
  return o;
}

// ---- The client goes away while the core is slow -----------------------------

bool waitCoreRequest(FakeCore& core, const std::string& path, ms limit) {
  auto until = Clock::now() + limit;
  do {
    for (const auto& r : core.requests()) {
      if (r.path == path) return true;
    }
    std::this_thread::sleep_for(10ms);
  } while (Clock::now() < until);
  return false;
}

// Exactly one audit line (502) and one "south call failed" line for path.
Outcome oneAuditLine(Ctx& x, const std::string& path, Clock::time_point t0) {
  auto audit = x.d.waitForLog("\"path\":\"" + path + "\",\"status\"", 5s);
  Outcome o{audit.has_value(), since(t0), ""};
  std::this_thread::sleep_for(300ms);  // room for a second line, which must not come
  int audits = 0, south = 0;
  for (const auto& l : x.d.logLines()) {
    if (l.find("\"path\":\"" + path + "\"") == std::string::npos) continue;
    if (l.find("\"msg\":\"oss\"") != std::string::npos && l.find("\"status\":502") != std::string::npos) ++audits;
    if (l.find("\"msg\":\"south call failed\",\"err\":\"context canceled\"") != std::string::npos) ++south;
    o.detail += l + "\n";
  }
  o.ok = o.ok && audits == 1 && south == 1;
  return o;
}

Outcome goneH1(Ctx& x) {
  const std::string path = "/v1/subscriptions/gone-h1";
  x.core.on("GET", "/v0/subscriptions/portal/gone-h1", FakeAnswer::hang());
  TlsConn c(x.d.port(), "http/1.1");
  if (!c.ok()) return {false, {}, "no TLS connection"};
  c.send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + kAuth + "\r\n");
  if (!waitCoreRequest(x.core, "/v0/subscriptions/portal/gone-h1", 5s)) return {false, {}, "no core call"};
  auto t0 = Clock::now();
  c.abort();
  return oneAuditLine(x, path, t0);
}

Outcome goneH2(Ctx& x) {
  const std::string path = "/v1/subscriptions/gone-h2";
  x.core.on("GET", "/v0/subscriptions/portal/gone-h2", FakeAnswer::hang());
  TlsConn c(x.d.port(), "h2");
  if (!c.ok()) return {false, {}, "no TLS connection with ALPN h2"};
  c.send(h2::preface() + h2::request(1, "GET", path, h2::literalIndexed("authorization", "Bearer " + kToken)));
  if (!waitCoreRequest(x.core, "/v0/subscriptions/portal/gone-h2", 5s)) return {false, {}, "no core call"};
  auto t0 = Clock::now();
  c.send(h2::rstStream(1, h2::kCancel));
  Outcome o = oneAuditLine(x, path, t0);
  c.abort();
  return o;
}

const std::vector<Row> kRows = {
    {"EndlessChunkSizeLine", endlessChunkLine, 3s},
    {"EndlessTrailer", endlessTrailer, 3s},
    {"TooLargeAnsweredBeforeBody", tooLarge, 1s},
    {"TooLargeWithExpectAnsweredBeforeBody", tooLargeExpect, 1s},
    {"NotFoundAnsweredBeforeBodyConnectionKept", notFoundUnread, 1s},
    {"UnauthorizedWithExpectAnsweredBeforeBody", unauthorizedExpect, 1s},
    {"ClientGoneMidRequestH1", goneH1, 2s},
    {"ClientResetsStreamMidRequestH2", goneH2, 2s},
    // The body's end is unknown unless chunked is the last coding.
    {"TransferEncodingGzipNotSmuggled", refusedFraming(kPost, "Transfer-Encoding: gzip\r\n", "", k400), 1s},
    {"TransferEncodingIdentityNotSmuggled", refusedFraming(kPost, "Transfer-Encoding: identity\r\n", "", k400), 1s},
    {"TransferEncodingChunkedNotLast",
     refusedFraming(kPost, "Transfer-Encoding: chunked, identity\r\n", "0\r\n\r\n", k400), 1s},
    {"TransferEncodingOverTwoFieldsNotChunked",
     refusedFraming(kPost, "Transfer-Encoding: identity\r\nTransfer-Encoding: gzip\r\n", "", k400), 1s},
    {"TransferEncodingGzipWithContentLength",
     refusedFraming(kPost, "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello", k400), 1s},
    {"TransferEncodingOnHttp10",
     refusedFraming("POST /health HTTP/1.0", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", k400), 1s},
    // Codings before chunked would have to be undone: we decode none.
    {"TransferEncodingGzipThenChunked",
     refusedFraming(kPost, "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n", k501), 1s},
    {"TransferEncodingUnknownThenChunked",
     refusedFraming(kPost, "Transfer-Encoding: xyz, chunked\r\n", "0\r\n\r\n", k501), 1s},
    {"TransferEncodingGzipThenChunkedOverTwoFields",
     refusedFraming(kPost, "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", k501), 1s},
    // A folded line is one field to us and maybe two to a proxy.
    {"ObsFoldWithSpace", refusedFraming("GET /health HTTP/1.1", "X-Note: a\r\n b\r\n", "", k400), 1s},
    {"ObsFoldWithTab", refusedFraming("GET /health HTTP/1.1", "X-Note: a\r\n\tb\r\n", "", k400), 1s},
    {"AlpnWithoutCommonProtocol", alpnWithoutCommonProtocol, 3s},
};

class Hostile : public ::testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() {
    // In an ASan build freed memory waits in a quarantine (256 MB by default)
    // that would read as growth here; a small one keeps the bound meaningful.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    ::setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=8").c_str(), 1);
    core_ = std::make_unique<FakeCore>();
    daemon_ = std::make_unique<Daemon>(
        daemonYaml(core_->url(), kToken, "core-secret", "request_timeout: 30s\nmax_body_bytes: 64\n"));
  }
  static void TearDownTestSuite() {
    daemon_.reset();
    core_.reset();
  }

  static inline std::unique_ptr<FakeCore> core_;
  static inline std::unique_ptr<Daemon> daemon_;
};

TEST_P(Hostile, CutOrAnsweredInBoundMemoryFlat) {
  ASSERT_TRUE(daemon_->started()) << daemon_->err();
  const Row& row = GetParam();
  Ctx ctx{*daemon_, *core_};
  RssWatch rss(daemon_->pid());
  Outcome o = row.attack(ctx);
  EXPECT_TRUE(o.ok) << o.detail;
  EXPECT_LE(o.took.count(), row.bound.count()) << o.detail;
  EXPECT_LE(rss.growthKiB(), kMaxGrowthKiB);
  // The figures, for the record.
  std::printf("[ row ] %s: %lld ms, RSS %ld -> peak %ld KiB; %s\n", row.name, static_cast<long long>(o.took.count()),
              rss.startKiB(), rss.peakKiB(), o.detail.substr(0, o.detail.find('\n')).c_str());
}

INSTANTIATE_TEST_SUITE_P(Rows, Hostile, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace ostrel::e2e
