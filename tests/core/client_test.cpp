#include "core/client.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

#include <functional>
#include <set>
#include <thread>

#include "core/dial_target.h"
#include "core/exchange.h"
#include "core/harness.h"
#include "core/upstream.h"
#include "metrics/metrics.h"
#include "support/fake_core.h"
#include "support/fake_proxy.h"

namespace ostrel::core {
namespace {

using namespace std::chrono_literals;
using ostrel::testing::FakeAnswer;
using ostrel::testing::FakeCore;
using ostrel::testing::FakeCoreOptions;
using ostrel::testing::FakeProxy;
using namespace testing;

std::size_t openDescriptors() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// The ways to the core that every contract holds on.
enum class Way { Plain, TLS, ProxiedPlain, ProxiedTLS };

// A fake core (HTTPS with a CA trusted through SSL_CERT_FILE, for the TLS
// ways), and for the proxied ways a proxy named by HTTP_PROXY or HTTPS_PROXY.
// Clients are made after the environment is set, as the daemon's is.
class Contract : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    env_ = clearProxyEnv();
    bool tls = GetParam() == Way::TLS || GetParam() == Way::ProxiedTLS;
    core_ = std::make_unique<FakeCore>(FakeCoreOptions{.tls = tls});
    if (tls) env_.push_back(std::make_unique<ScopedEnv>("SSL_CERT_FILE", core_->caFile().c_str()));
    if (GetParam() == Way::ProxiedPlain || GetParam() == Way::ProxiedTLS) {
      proxy_ = std::make_unique<FakeProxy>();
      env_.push_back(std::make_unique<ScopedEnv>(tls ? "HTTPS_PROXY" : "HTTP_PROXY", proxy_->url().c_str()));
    }
  }
  void TearDown() override {
    if (refusing_ >= 0) ::close(refusing_);
    proxy_.reset();
    core_.reset();
    env_.clear();
  }

  FakeCore& core() { return *core_; }
  bool proxied() const { return proxy_ != nullptr; }
  std::shared_ptr<Client> newClient(const std::string& suffix = "", std::chrono::nanoseconds timeout = 5s) {
    return mustNew(core_->url() + suffix, timeout);
  }
  // A URL of this way's scheme where connections are refused: a port held
  // bound but not listening for the rest of the test, so that no other
  // process's listener can take it meanwhile (ctest runs many at once).
  std::string refusingURL() {
    if (refusing_ < 0) {
      refusing_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      EXPECT_EQ(::bind(refusing_, reinterpret_cast<sockaddr*>(&addr), len), 0);
      EXPECT_EQ(::getsockname(refusing_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
      refusingPort_ = ntohs(addr.sin_port);
    }
    std::string url = "127.0.0.1:" + std::to_string(refusingPort_);
    return (core_->url().rfind("https", 0) == 0 ? "https://" : "http://") + url;
  }

  int refusing_ = -1;
  int refusingPort_ = 0;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<FakeCore> core_;
  std::unique_ptr<FakeProxy> proxy_;
};

std::string wayName(const ::testing::TestParamInfo<Way>& info) {
  switch (info.param) {
    case Way::Plain: return "Plain";
    case Way::TLS: return "TLS";
    case Way::ProxiedPlain: return "ProxiedPlain";
    case Way::ProxiedTLS: return "ProxiedTLS";
  }
  return "?";
}

TEST_P(Contract, RequestShapes) {
  struct Case {
    const char* name;
    Call call;
    const char* method;
    const char* target;
    std::optional<std::string> body;  // nullopt: no body and no Content-Type
  };
  const std::vector<Case> cases = {
      {"upsert escapes slash and space", upsert("a/b c", "t<&>\xe2\x80\xa8", true, false), "PUT",
       "/v0/subscriptions/portal/a%2Fb%20c",
       R"({"abuse_isolated":false,"internet_active":true,"tenant":"t\u003c\u0026\u003e\u2028"})"},
      {"get subscription", getSub("S-1"), "GET", "/v0/subscriptions/portal/S-1", std::nullopt},
      {"link keeps the marks", link("AZaz09-._~$&+:=@", 42), "PUT", "/v0/lines/AZaz09-._~$&+:=@/subscription",
       R"({"subscription_id":42})"},
      {"link with the smallest number", link("L", INT64_MIN), "PUT", "/v0/lines/L/subscription",
       R"({"subscription_id":-9223372036854775808})"},
      {"unlink escapes ; , ? # %", unlink("a;b,c?d#e%f"), "DELETE", "/v0/lines/a%3Bb%2Cc%3Fd%23e%25f/subscription",
       std::nullopt},
      {"policy escapes UTF-8 bytes", policy("\xc3\xa9\xe2\x82\xac", std::nullopt, "none"), "PUT",
       "/v0/lines/%C3%A9%E2%82%AC/policy", R"({"walled_state":"none"})"},
      {"policy tier only", policy("L", "gold", std::nullopt), "PUT", "/v0/lines/L/policy", R"({"tier":"gold"})"},
      {"policy both", policy("L", "gold", "no_service"), "PUT", "/v0/lines/L/policy",
       R"({"tier":"gold","walled_state":"no_service"})"},
      {"policy neither, empty circuit", policy("", std::nullopt, std::nullopt), "PUT", "/v0/lines//policy", "{}"},
      {"link empty circuit", link("", 1), "PUT", "/v0/lines//subscription", R"({"subscription_id":1})"},
      {"status empty circuit", status(""), "GET", "/v0/lines//status", std::nullopt},
      {"status control byte and space", status("a\x01 b"), "GET", "/v0/lines/a%01%20b/status", std::nullopt},
      {"reverse v6 only", reverse("2001:db8::1", std::nullopt, std::nullopt), "GET",
       "/v0/mapping/reverse?ip=2001%3Adb8%3A%3A1", std::nullopt},
      {"reverse all three", reverse("192.0.2.7", 8080, "2024-05-01T10:00:00+02:00"), "GET",
       "/v0/mapping/reverse?at=2024-05-01T10%3A00%3A00%2B02%3A00&ip=192.0.2.7&port=8080", std::nullopt},
      {"reverse empty ip, port 0", reverse("", 0, std::nullopt), "GET", "/v0/mapping/reverse?ip=&port=0", std::nullopt},
      {"reverse space in time", reverse("x", 65535, "a b"), "GET", "/v0/mapping/reverse?at=a+b&ip=x&port=65535",
       std::nullopt},
  };
  FakeCore& core = this->core();
  auto client = newClient();
  // All on one loop, twice over: one pooled connection carries every method
  // and body in turn.
  asio::io_context ioc;
  std::vector<CallError> errs;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (int round = 0; round < 2; ++round) {
          for (const auto& tc : cases) errs.push_back(co_await tc.call(*client));
        }
      },
      asio::detached);
  ioc.run();
  auto reqs = core.requests();
  ASSERT_EQ(errs.size(), 2 * cases.size());
  ASSERT_EQ(reqs.size(), 2 * cases.size());
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    const auto& tc = cases[i % cases.size()];
    SCOPED_TRACE(tc.name);
    EXPECT_FALSE(errs[i]) << errs[i].text();
    const auto& r = reqs[i];
    EXPECT_EQ(r.method, tc.method);
    EXPECT_EQ(r.target, tc.target);
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    // Besides these, only Host and Content-Length come from the client.
    EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(core.port()));
    for (const auto& [name, value] : r.headers) {
      EXPECT_TRUE(name == "Host" || name == "Authorization" || name == "Content-Type" || name == "Content-Length")
          << name;
    }
    EXPECT_EQ(r.absolute, GetParam() == Way::ProxiedPlain ? core.url() : "");
    if (tc.body) {
      EXPECT_EQ(r.body, *tc.body);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("Content-Type"), std::nullopt);
      EXPECT_EQ(r.header("Content-Length").value_or("0"), "0");
    }
  }
}

TEST_P(Contract, BaseURLPathAndQuery) {
  FakeCore& core = this->core();
  struct Case {
    std::string suffix;  // appended to http://127.0.0.1:PORT
    Call call;
    const char* target;
  };
  const std::vector<Case> cases = {
      {"/api", status("L1"), "/api/v0/lines/L1/status"},
      {"/", status("L1"), "//v0/lines/L1/status"},
      {"/api/", status("L1"), "/api//v0/lines/L1/status"},
      {"?x=1", status("L1"), "/v0/lines/L1/status?x=1"},
      {"/api?x=1&y=%20", getSub("p"), "/api/v0/subscriptions/portal/p?x=1&y=%20"},
      {"?x=1", reverse("1.2.3.4", std::nullopt, std::nullopt), "/v0/mapping/reverse?ip=1.2.3.4"},
      {"/a/../b", status("L"), "/a/../b/v0/lines/L/status"},
      {"/api#frag", status("L"), "/api/v0/lines/L/status"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.suffix);
    core.reset();
    auto client = newClient(tc.suffix);
    CallError err = runCall(*client, tc.call);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(core.last().target, tc.target);
  }
}

TEST(CoreClient, NewParsesTheURL) {
  for (const char* bad : {"http://[::1", "http://a b/", "http://h/%zz", "http://127.0.0.1:8x/", "http://h:+80/",
                          "http://h:65536/", "http://h:99999/", "http://h:0000070000", "http://%41b/"}) {
    auto [c, err] = Client::New(bad, "t", 1s);
    EXPECT_TRUE(err) << bad;
    EXPECT_EQ(err.text().rfind("core_url: ", 0), 0u) << err.text();
    EXPECT_GT(err.text().size(), 10u);
    EXPECT_EQ(c, nullptr);
  }
  for (const char* good : {"http://h:065535/", "http://h:/", "https://h:0/", "http://[::1]:8080/x", "http://%C3%A9/"}) {
    auto [c, err] = Client::New(good, "t", 1s);
    EXPECT_FALSE(err) << good << ": " << err.text();
  }
  // Parses, but names no scheme or host: accepted, and every call fails
  // without reaching anything.
  for (const char* odd : {"core.example", "/just/a/path", "http:///x", "localhost:8080"}) {
    auto [c, err] = Client::New(odd, "t", 1s);
    ASSERT_FALSE(err) << odd << ": " << err.text();
    CallError callErr = runCall(*c, status("L"));
    EXPECT_TRUE(callErr) << odd;
    EXPECT_EQ(callErr.asErr(), nullptr);
  }
}

TEST(CoreClient, TokenCannotAddHeaders) {
  FakeCore core;
  const std::vector<std::string> tokens = {"a\r\nX-Injected: 1", "a\nb", std::string("a\0b", 3), "a\x7f"};
  for (const auto& token : tokens) {
    auto [c, err] = Client::New(core.url(), token, 1s);
    ASSERT_FALSE(err);
    EXPECT_TRUE(runCall(*c, status("L")));
  }
  EXPECT_EQ(core.requestCount(), 0u);
  auto [c, err] = Client::New(core.url(), "tab\tand spaces", 1s);
  ASSERT_FALSE(err);
  EXPECT_FALSE(runCall(*c, status("L")));
  EXPECT_EQ(core.last().header("Authorization"), "Bearer tab\tand spaces");
}

TEST_P(Contract, ErrorAnswers) {
  FakeCore& core = this->core();
  auto client = newClient();
  std::string big(10000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);

  struct Case {
    const char* name;
    FakeAnswer answer;
    int status;
    std::string body;
  };
  FakeAnswer redirect(301, "moved");
  redirect.headers = {{"Location", "/elsewhere"}};
  // An empty chunked body whose last chunk arrives a byte or two at a time.
  FakeAnswer trickled;
  trickled.pieces = {"HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n", "0\r\n", "\r", "\n"};
  // The same, the last-chunk line arriving with the header.
  FakeAnswer trickledWithHeader;
  trickledWithHeader.pieces = {"HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", "\r", "\n"};
  const std::vector<Case> cases = {
      {"500 with 10000 bytes", FakeAnswer(500, big), 500, big.substr(0, 4096)},
      {"404 empty", FakeAnswer(404), 404, ""},
      {"409 exactly 4096", FakeAnswer(409, big.substr(0, 4096)), 409, big.substr(0, 4096)},
      {"400 bytes kept raw", FakeAnswer(400, std::string("\xff\x00<b>", 5)), 400, std::string("\xff\x00<b>", 5)},
      {"redirect not followed", redirect, 301, "moved"},
      {"status 300", FakeAnswer(300, "{}"), 300, "{}"},
      {"404 chunked, trickling in", trickled, 404, ""},
      {"404 chunked, trickling in after the header", trickledWithHeader, 404, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    core.reset();
    core.push(tc.answer);
    CallError err = runCall(*client, getSub("S"));
    ASSERT_TRUE(err);
    ASSERT_NE(err.asErr(), nullptr) << err.text();
    EXPECT_EQ(err.asErr()->Status, tc.status);
    EXPECT_EQ(err.asErr()->Body, tc.body);
    EXPECT_EQ(err.text(), "core " + std::to_string(tc.status) + ": " + tc.body);
    EXPECT_EQ(core.requestCount(), 1u);
  }
}

TEST_P(Contract, SuccessAnswers) {
  FakeCore& core = this->core();
  auto client = newClient();
  struct Case {
    const char* name;
    FakeAnswer answer;
    bool ok;
  };
  FakeAnswer wrongType(200, R"({"circuit_id":"L"})");
  wrongType.headers = {{"Content-Type", "text/plain"}};
  const std::vector<Case> cases = {
      {"trailing bytes ignored", FakeAnswer(200, R"( {"circuit_id":"L","x":[1]} trailing {{{)"), true},
      {"201 decodes", FakeAnswer(201, R"({"circuit_id":"L"})"), true},
      {"content type not examined", wrongType, true},
      {"204 empty fails", FakeAnswer(204), false},
      {"200 empty fails", FakeAnswer(200, ""), false},
      {"200 blanks only fails", FakeAnswer(200, "  \n"), false},
      {"200 not JSON fails", FakeAnswer(200, "<html>"), false},
      {"200 truncated fails", FakeAnswer(200, R"({"circuit_id":"L")"), false},
      {"200 wrong type fails", FakeAnswer(200, R"({"circuit_id":5})"), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    core.push(tc.answer);
    auto [line, err] = run(client->UnlinkLine("L"));
    EXPECT_EQ(bool(err), !tc.ok) << err.text();
    EXPECT_EQ(err.asErr(), nullptr);
    if (tc.ok) {
      EXPECT_EQ(line.CircuitID, "L");
    } else {
      EXPECT_FALSE(err.text().empty());
    }
  }
}

TEST_P(Contract, DoWithoutResultTarget) {
  FakeCore& core = this->core();
  auto client = newClient();
  auto call = [&]() -> asio::awaitable<CallError> {
    co_return co_await detail::exchange(*client, "GET", "/v0/x", nullptr, nullptr, nullptr);
  };
  core.push(FakeAnswer(200, std::string(100000, 'z')));  // not read, not JSON
  EXPECT_FALSE(run(call()));
  core.push(FakeAnswer(204));
  EXPECT_FALSE(run(call()));
  core.push(FakeAnswer(503, "busy"));
  CallError err = run(call());
  ASSERT_NE(err.asErr(), nullptr);
  EXPECT_EQ(err.text(), "core 503: busy");
}

TEST(CoreClient, DecodedAnswers) {
  FakeCore core;
  auto client = mustNew(core.url());

  core.push(FakeAnswer(200, R"({"subscription":{"id":7,"portal_subscription_id":"P","tenant":"t",)"
                            R"("internet_active":true,"abuse_isolated":true},"lines":[{"circuit_id":"A",)"
                            R"("tier":"gold","walled_state":"none"},{"CIRCUIT_ID":"B"}]})"));
  auto [sub, lines, err] = run(client->GetSubscription("P"));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(sub.ID, 7);
  EXPECT_EQ(sub.PortalID, "P");
  EXPECT_TRUE(sub.InternetActive && sub.AbuseIsolated);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Tier, "gold");
  EXPECT_EQ(lines[1].CircuitID, "B");

  core.push(FakeAnswer(200, R"({"subscription":{"id":7.0}})"));
  EXPECT_TRUE(std::get<2>(run(client->GetSubscription("P"))));
  core.push(FakeAnswer(200, R"({"subscription":{"id":"7"}})"));
  EXPECT_TRUE(std::get<2>(run(client->GetSubscription("P"))));

  core.push(FakeAnswer(200, "null"));
  auto [obj, rerr] = run(client->MappingReverse("1.2.3.4", std::nullopt, std::nullopt));
  EXPECT_FALSE(rerr) << rerr.text();
  EXPECT_TRUE(obj.empty());

  core.push(FakeAnswer(200, R"({"leases":[9007199254740993],"public_endpoint":null})"));
  auto [st, serr] = run(client->LineStatus("L"));
  ASSERT_FALSE(serr) << serr.text();
  EXPECT_EQ(json::toString(json::Value(st)), R"({"leases":[9007199254740992],"public_endpoint":null})");

  core.push(FakeAnswer(200, R"(["not","an","object"])"));
  EXPECT_TRUE(run(client->LineStatus("L")).second);
  core.push(FakeAnswer(200, R"({"tenant":"x"})"));
  auto [usub, uerr] = run(client->UpsertSubscription("P", "x", false, false));
  EXPECT_FALSE(uerr);
  EXPECT_EQ(usub.Tenant, "x");
}

TEST_P(Contract, TransportFailures) {
  // A port where nothing listens.
  auto refused = mustNew(refusingURL());
  CallError err = runCall(*refused, status("L"));
  ASSERT_TRUE(err);
  if (GetParam() == Way::ProxiedPlain) {
    // The proxy says so, in its own answer.
    ASSERT_NE(err.asErr(), nullptr);
    EXPECT_EQ(err.asErr()->Status, 502);
  } else {
    EXPECT_EQ(err.asErr(), nullptr);
    EXPECT_FALSE(err.text().empty());
  }

  FakeCore& core = this->core();
  auto client = newClient();
  core.push(FakeAnswer::close());
  err = runCall(*client, status("L"));
  EXPECT_TRUE(err);
  EXPECT_EQ(err.asErr(), nullptr);
  // The next call on the same client still works.
  EXPECT_FALSE(runCall(*client, status("L")));
  // A 2xx answer whose body breaks off is a failure, not a success.
  FakeAnswer cut;
  cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"circuit_id\":";
  core.push(cut);
  err = runCall(*client, status("L"));
  EXPECT_TRUE(err);
  EXPECT_EQ(err.asErr(), nullptr);
}

TEST_P(Contract, TimeOuts) {
  FakeCore& core = this->core();
  struct Case {
    const char* name;
    std::chrono::nanoseconds timeout;
    FakeAnswer answer;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"slow answer", 200ms, FakeAnswer(200, "{}").after(3s), false},
      {"never answers", 150ms, FakeAnswer::hang(), false},
      {"sub-millisecond limit", 1ns, FakeAnswer::hang(), false},
      {"zero sets no limit", 0ns, FakeAnswer(200, "{}").after(300ms), true},
      {"negative sets no limit", -5s, FakeAnswer(200, "{}").after(300ms), true},
      {"within the limit", 2s, FakeAnswer(200, "{}").after(50ms), true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Not a queued answer: a call cut before its request went out would leave
    // it to the next case.
    core.reset();
    core.setDefault(tc.answer);
    auto client = newClient("", tc.timeout);
    auto t0 = std::chrono::steady_clock::now();
    CallError err = runCall(*client, status("L"));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(bool(err), !tc.ok) << err.text();
    EXPECT_EQ(err.asErr(), nullptr);
    if (!tc.ok) {
      EXPECT_LT(took, 1500ms);
    }
  }
}

// Runs a call that the caller cancels (terminal) after `after`.
CallError cancelledAfter(Client& c, std::chrono::milliseconds after, std::chrono::milliseconds* took) {
  asio::io_context ioc;
  asio::cancellation_signal sig;
  std::optional<CallError> out;
  auto t0 = std::chrono::steady_clock::now();
  Call call = status("L");  // outlives the coroutine that refers to its captures
  asio::co_spawn(ioc, call(c), asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e, CallError r) {
                   if (e) std::rethrow_exception(e);
                   out = std::move(r);
                 }));
  asio::steady_timer t(ioc, after);
  t.async_wait([&](const boost::system::error_code&) { sig.emit(asio::cancellation_type::terminal); });
  ioc.run();
  *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_TRUE(out.has_value());
  return out.value_or(CallError());
}

TEST_P(Contract, CancellationEndsTheCall) {
  FakeCore& core = this->core();
  core.setDefault(FakeAnswer::hang());
  auto client = newClient("", 0s);
  for (auto after : {0ms, 100ms}) {
    SCOPED_TRACE(after.count());
    std::chrono::milliseconds took{};
    CallError err = cancelledAfter(*client, after, &took);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "context canceled");
    EXPECT_LT(took, after + 900ms);
  }
  ASSERT_TRUE(core.waitForRequests(1, 1s));
  // The calls' connections are closed, not left hanging at the core.
  for (int i = 0; i < 100 && core.connectionsOpen() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(core.connectionsOpen(), 0u);
}

// A caller that goes on after its cancellation (as handlers do, awaiting
// without exceptions) starts no further call.
TEST_P(Contract, NoCallStartsAfterCancellation) {
  FakeCore& core = this->core();
  core.setDefault(FakeAnswer::hang());
  auto client = newClient("", 0s);
  asio::io_context ioc;
  asio::cancellation_signal sig;
  std::vector<std::string> texts;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await asio::this_coro::throw_if_cancelled(false);
        for (int i = 0; i < 2; ++i) texts.push_back((co_await client->LineStatus("L")).second.text());
      },
      asio::bind_cancellation_slot(sig.slot(), asio::detached));
  asio::steady_timer t(ioc, 100ms);
  t.async_wait([&](const boost::system::error_code&) { sig.emit(asio::cancellation_type::terminal); });
  ioc.run();
  EXPECT_EQ(texts, (std::vector<std::string>{"context canceled", "context canceled"}));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(core.requestCount(), 1u);
}

TEST_P(Contract, LargeAnswerArrivesWhole) {
  FakeCore& core = this->core();
  std::string body = R"({"subscription":{"id":1},"lines":[)";
  constexpr int kLines = 30000;
  for (int i = 0; i < kLines; ++i) {
    if (i > 0) body += ',';
    body += R"({"circuit_id":"circuit-)" + std::to_string(i) + R"(","tier":"gold","walled_state":"none"})";
  }
  body += "]}";
  ASSERT_GT(body.size(), 1u << 20);
  core.setDefault(FakeAnswer(200, body));
  auto client = newClient();
  auto [sub, lines, err] = run(client->GetSubscription("S"));
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
  EXPECT_EQ(lines.back().CircuitID, "circuit-" + std::to_string(kLines - 1));
}

// Once a call is over the loop holds no work of the client's (no armed timer
// or socket wait), so an io_context can run out and return.
TEST_P(Contract, LeavesNoWorkBehind) {
  FakeCore& core = this->core();
  // A large answer, read over many rounds.
  core.setDefault(FakeAnswer(200, R"({"a":")" + std::string(2 << 20, 'x') + R"("})"));
  auto client = newClient();
  for (int i = 0; i < 3; ++i) {
    asio::io_context ioc;
    bool done = false;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          EXPECT_FALSE((co_await client->LineStatus("L")).second);
          done = true;
        },
        asio::detached);
    while (!done && ioc.run_one_for(5s) > 0) {
    }
    ASSERT_TRUE(done);
    ioc.poll();
    EXPECT_TRUE(ioc.stopped()) << i;
  }
}

TEST(CoreClient, RunsOnAStrand) {
  FakeCore core;
  core.setDefault(FakeAnswer(200, R"({"circuit_id":"s"})"));
  auto client = mustNew(core.url());
  asio::io_context ioc;
  std::string got;
  asio::co_spawn(
      asio::make_strand(ioc),
      [&]() -> asio::awaitable<void> {
        auto [line, err] = co_await client->UnlinkLine("s");
        EXPECT_FALSE(err) << err.text();
        got = line.CircuitID;
      },
      asio::detached);
  ioc.run();
  EXPECT_EQ(got, "s");
}

TEST_P(Contract, ReusesOneConnection) {
  FakeCore& core = this->core();
  core.setDefault(FakeAnswer(200, R"({"circuit_id":"L"})"));
  auto client = newClient();
  int ok = run([](Client& c) -> asio::awaitable<int> {
    int good = 0;
    for (int i = 0; i < 300; ++i) {
      auto [line, err] = co_await c.UnlinkLine("L" + std::to_string(i));
      if (!err && line.CircuitID == "L") ++good;
    }
    co_return good;
  }(*client));
  EXPECT_EQ(ok, 300);
  EXPECT_EQ(core.requestCount(), 300u);
  EXPECT_EQ(core.connectionsAccepted(), 1u);
  for (const auto& r : core.requests()) ASSERT_EQ(r.connection, 1u);
}

// Runs the loop a little, so that closes on idle connections are seen,
// until the descriptor count is `want` (or 3 s passed); returns the count.
std::size_t settleDescriptors(asio::io_context& ioc, std::size_t want) {
  std::size_t n = openDescriptors();
  for (int i = 0; i < 300 && n != want; ++i) {
    asio::steady_timer t(ioc, 10ms);
    t.async_wait([](const boost::system::error_code&) {});
    ioc.run();
    ioc.restart();
    n = openDescriptors();
  }
  return n;
}

// Thousands of calls of every outcome on one loop, some concurrent: every
// call completes and no descriptor is left behind once the loop is gone.
TEST_P(Contract, ManyCallsLeakNothing) {
  FakeCore& core = this->core();
  core.onPrefix("GET", "/v0/lines/ok", FakeAnswer(200, "{}"));
  core.onPrefix("GET", "/v0/lines/err", FakeAnswer(500, std::string(6000, 'e')));
  core.onPrefix("GET", "/v0/lines/close", FakeAnswer::close());
  core.onPrefix("GET", "/v0/lines/slow", FakeAnswer::hang());
  // Long enough for a TLS handshake on a busy machine.
  auto client = newClient("", 400ms);
  std::size_t before = openDescriptors();
  {
    asio::io_context ioc;
    int finished = 0;
    const char* kinds[] = {"ok", "ok", "ok", "err", "close", "ok", "ok", "slow"};
    constexpr int kWorkers = 8, kEach = 250;
    for (int w = 0; w < kWorkers; ++w) {
      asio::co_spawn(
          ioc,
          [&, w]() -> asio::awaitable<void> {
            for (int i = 0; i < kEach; ++i) {
              const char* kind = kinds[(w + i) % 8];
              // A few slow calls only: each costs the full time-out.
              if (std::string_view(kind) == "slow" && i % 125 != 0) kind = "ok";
              auto [obj, err] = co_await client->LineStatus(std::string(kind) + std::to_string(i));
              if (std::string_view(kind) == "ok") {
                EXPECT_FALSE(err) << err.text();
              } else {
                EXPECT_TRUE(err);
              }
              ++finished;
            }
          },
          asio::detached);
    }
    ioc.run();
    EXPECT_EQ(finished, kWorkers * kEach);
  }
  for (int i = 0; i < 200 && core.connectionsOpen() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(core.connectionsOpen(), 0u);
  // The fake proxy's ends of the last tunnels may still be closing on its own
  // thread; a descriptor the client leaked stays.
  asio::io_context idle;
  EXPECT_EQ(settleDescriptors(idle, before), before);
}

// Bursts of answers must not shrink the pool: each concurrent caller keeps
// reusing a connection instead of opening new ones.
TEST_P(Contract, ConcurrentCallersKeepTheirConnections) {
  FakeCore& core = this->core();
  core.setDefault(FakeAnswer(200, "{}"));
  auto client = newClient();
  asio::io_context ioc;
  constexpr int kCallers = 40, kEach = 25;
  int ok = 0;
  for (int i = 0; i < kCallers; ++i) {
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          for (int j = 0; j < kEach; ++j) {
            if (!(co_await client->LineStatus("L")).second) ++ok;
          }
        },
        asio::detached);
  }
  ioc.run();
  EXPECT_EQ(ok, kCallers * kEach);
  EXPECT_LE(core.connectionsAccepted(), static_cast<std::size_t>(kCallers));
}

TEST_P(Contract, ConcurrentCallsShareTheLoop) {
  FakeCore& core = this->core();
  core.setDefault(FakeAnswer(200, R"({"circuit_id":"x"})").after(200ms));
  auto client = newClient();
  asio::io_context ioc;
  int done = 0;
  for (int i = 0; i < 20; ++i) {
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto [line, err] = co_await client->UnlinkLine("x");
          EXPECT_FALSE(err) << err.text();
          ++done;
        },
        asio::detached);
  }
  auto t0 = std::chrono::steady_clock::now();
  ioc.run();
  EXPECT_EQ(done, 20);
  // Concurrent, each on its own connection, not one after another (20 x 200
  // ms); the margin leaves room for 20 handshakes on a slow build.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  std::set<std::size_t> conns;
  for (const auto& r : core.requests()) conns.insert(r.connection);
  EXPECT_EQ(conns.size(), 20u);
}

// Has the core close its idle connections; the one that just answered may
// need a moment to be idle again at the core's end.
std::size_t closeIdleSoon(FakeCore& core) {
  std::size_t n = core.closeIdle();
  for (int i = 0; i < 200 && n == 0; ++i) {
    std::this_thread::sleep_for(5ms);
    n = core.closeIdle();
  }
  return n;
}

// After each fault the loop holds exactly what it held before: one pooled
// connection, whose descriptors (and the fake sides') are all that is open.
TEST_P(Contract, FaultsLeaveNoDescriptorBehind) {
  FakeCore& core = this->core();
  core.setDefault(FakeAnswer(200, R"({"circuit_id":"L"})"));
  auto client = newClient("", 300ms);
  auto refusing = mustNew(refusingURL(), 300ms);
  asio::io_context ioc;
  Call call = status("L");
  auto good = [&] { return runOn(ioc, call(*client)); };
  ASSERT_FALSE(good());
  const std::size_t idle = settleDescriptors(ioc, 0);
  // The client's socket and the core's (and the proxy's two).
  const std::size_t perConnection = proxied() ? 4 : 2;

  struct Case {
    const char* name;
    std::function<void()> fault;
  };
  const std::vector<Case> cases = {
      {"core closes idle connections",
       [&] {
         EXPECT_EQ(closeIdleSoon(core), 1u);
         // Seen while idle, not at the next use.
         EXPECT_EQ(settleDescriptors(ioc, idle - perConnection), idle - perConnection);
       }},
      {"core resets mid-answer",
       [&] {
         // Every answer resets for this case: a reused connection whose answer
         // was lost before its first byte (a proxy in between may drop it) is
         // tried again on a new one, which must fail the same way.
         core.setDefault(FakeAnswer::reset(200, R"({"circuit_id":")" + std::string(100000, 'x') + R"("})"));
         CallError err = runOn(ioc, call(*client));
         core.setDefault(FakeAnswer(200, R"({"circuit_id":"L"})"));
         EXPECT_TRUE(err);
         EXPECT_EQ(err.asErr(), nullptr);
       }},
      {"core stalls past the time-out",
       [&] {
         core.push(FakeAnswer::hang());
         auto t0 = std::chrono::steady_clock::now();
         CallError err = runOn(ioc, call(*client));
         EXPECT_TRUE(err);
         EXPECT_NE(err.text().find("timed out"), std::string::npos) << err.text();
         EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
       }},
      {"core refuses connections", [&] { EXPECT_TRUE(runOn(ioc, call(*refusing))); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.fault();
    EXPECT_FALSE(good());
    EXPECT_EQ(settleDescriptors(ioc, idle), idle);
  }
}

// A reused connection that the core had closed, unseen yet: an idempotent
// request goes again on a new connection; any other fails.
TEST_P(Contract, StaleConnectionRetriedOnlyWhenIdempotent) {
  FakeCore& core = this->core();
  core.setDefault(FakeAnswer(200, R"({"circuit_id":"L"})"));
  auto client = newClient();
  struct Case {
    const char* method;
    bool retried;
  };
  for (const Case& tc : {Case{"GET", true}, Case{"PUT", true}, Case{"DELETE", true}, Case{"POST", false}}) {
    SCOPED_TRACE(tc.method);
    core.reset();
    core.setDefault(FakeAnswer(200, R"({"circuit_id":"L"})"));
    asio::io_context ioc;
    auto both = [&]() -> asio::awaitable<std::pair<CallError, CallError>> {
      json::Value answer;
      CallError first = co_await detail::exchange(*client, "GET", "/v0/first", nullptr, nullptr, &answer);
      // The core closes the now idle connection; the loop does not run before
      // the next call takes it.
      EXPECT_EQ(closeIdleSoon(core), 1u);
      std::this_thread::sleep_for(50ms);
      CallError second = co_await detail::exchange(*client, tc.method, "/v0/second", nullptr, nullptr, &answer);
      co_return std::pair{std::move(first), std::move(second)};
    };
    auto [first, second] = runOn(ioc, both());
    EXPECT_FALSE(first) << first.text();
    EXPECT_EQ(bool(second), !tc.retried) << second.text();
    auto reqs = core.requests();
    ASSERT_EQ(reqs.size(), tc.retried ? 2u : 1u);
    if (tc.retried) {
      EXPECT_EQ(reqs[1].method, tc.method);
      EXPECT_NE(reqs[1].connection, reqs[0].connection);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, Contract, ::testing::Values(Way::Plain, Way::TLS, Way::ProxiedPlain, Way::ProxiedTLS),
                         wayName);

// The pool's bound on open connections: callers beyond it wait for a free
// connection, within their time-out.
TEST(CoreClient, OpenConnectionsAreBounded) {
  FakeCore core;
  constexpr int kCallers = static_cast<int>(kMaxConnectionsPerLoop) + 44;
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::chrono::nanoseconds timeout;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"all served in turn", FakeAnswer(200, "{}").after(100ms), 10s, true},
      {"waiting ends with the time-out", FakeAnswer::hang(), 400ms, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    core.reset();
    core.setDefault(tc.answer);
    // The last case's connections are gone (fresh loop, fresh pool).
    for (int i = 0; i < 300 && core.connectionsOpen() > 0; ++i) std::this_thread::sleep_for(10ms);
    auto client = mustNew(core.url(), tc.timeout);
    asio::io_context ioc;
    int ok = 0, failed = 0;
    for (int i = 0; i < kCallers; ++i) {
      asio::co_spawn(
          ioc,
          [&]() -> asio::awaitable<void> {
            CallError err = (co_await client->LineStatus("L")).second;
            ++(err ? failed : ok);
          },
          asio::detached);
    }
    auto t0 = std::chrono::steady_clock::now();
    ioc.run();
    EXPECT_EQ(ok, tc.ok ? kCallers : 0);
    EXPECT_EQ(failed, tc.ok ? 0 : kCallers);
    if (tc.ok) {
      // Nothing was closed in this case, so the core's count is exact.
      EXPECT_LE(core.connectionsPeak(), kMaxConnectionsPerLoop);
    } else {
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    }
  }
}

// A core that answers its second call without a length, ending the answer by
// closing, and the close leaves in one segment with the answer's last bytes
// (corked, then the FIN). The call on the kept-alive connection ends with the
// answer, not when its time-out runs out.
TEST(CoreClient, AnswerEndedByTheCloseThatCameWithIt) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::thread core([lfd] {
    int fd = ::accept(lfd, nullptr, nullptr);
    std::string in;
    char buf[4096];
    const std::string body = R"({"circuit_id":"L"})";
    for (int served = 0; served < 2;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      in.erase(0, end + 4);
      if (++served == 1) {
        std::string a = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ::send(fd, a.data(), a.size(), MSG_NOSIGNAL);
      } else {
        std::string a = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
        ::send(fd, a.data(), a.size(), MSG_NOSIGNAL | MSG_MORE);
        ::shutdown(fd, SHUT_WR);
      }
    }
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  });
  auto client = mustNew("http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), 4s);
  auto t0 = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration second{};
  int good = run([&](Client& c) -> asio::awaitable<int> {
    int n = 0;
    for (int i = 0; i < 2; ++i) {
      auto t = std::chrono::steady_clock::now();
      auto [line, err] = co_await c.UnlinkLine("L");
      EXPECT_FALSE(err) << i << ": " << err.text();
      if (!err && line.CircuitID == "L") ++n;
      second = std::chrono::steady_clock::now() - t;
    }
    co_return n;
  }(*client));
  core.join();
  ::close(lfd);
  EXPECT_EQ(good, 2);
  EXPECT_LT(second, 2s) << "the answer's end was seen only at the time-out";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(CoreClient, TLSChecksTheCore) {
  auto cleared = clearProxyEnv();
  FakeCore other(FakeCoreOptions{.tls = true});
  struct Case {
    const char* name;
    std::string certNames;
    const char* host;
    bool trusted;
    bool ok;
    const char* sni;
  };
  const std::vector<Case> cases = {
      {"by address", "IP:127.0.0.1,DNS:localhost", "127.0.0.1", true, true, ""},
      {"by name, sent as SNI", "IP:127.0.0.1,DNS:localhost", "localhost", true, true, "localhost"},
      {"unknown CA", "IP:127.0.0.1,DNS:localhost", "127.0.0.1", false, false, nullptr},
      {"name not in the certificate", "DNS:elsewhere.test", "localhost", true, false, nullptr},
      {"address not in the certificate", "DNS:localhost", "127.0.0.1", true, false, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeCore core(FakeCoreOptions{.tls = true, .certNames = tc.certNames});
    core.setDefault(FakeAnswer(200, "{}"));
    ScopedEnv ca("SSL_CERT_FILE", (tc.trusted ? core.caFile() : other.caFile()).c_str());
    auto client = mustNew(std::string("https://") + tc.host + ":" + std::to_string(core.port()));
    CallError err = runCall(*client, status("L"));
    EXPECT_EQ(bool(err), !tc.ok) << err.text();
    EXPECT_EQ(core.requestCount(), tc.ok ? 1u : 0u);
    if (tc.sni != nullptr) {
      EXPECT_EQ(core.lastServerName(), tc.sni);
    }
  }
}

TEST(CoreClient, TLSSessionResumedOnANewConnection) {
  auto cleared = clearProxyEnv();
  FakeCore core(FakeCoreOptions{.tls = true});
  core.setDefault(FakeAnswer(200, "{}"));
  ScopedEnv ca("SSL_CERT_FILE", core.caFile().c_str());
  auto client = mustNew(core.url());
  asio::io_context ioc;
  Call call = status("L");
  EXPECT_FALSE(runOn(ioc, call(*client)));
  EXPECT_EQ(closeIdleSoon(core), 1u);
  settleDescriptors(ioc, 0);
  EXPECT_FALSE(runOn(ioc, call(*client)));
  EXPECT_EQ(core.tlsHandshakes(), 2u);
  EXPECT_EQ(core.tlsResumed(), 1u);
}

}  // namespace
}  // namespace ostrel::core

namespace ostrel::core {
namespace {

// ---- The budget of calls in flight ---------------------------------------------

TEST(CoreBudget, SplitBetweenLoops) {
  struct Case {
    std::size_t total;
    int percent;
    unsigned loops;
    std::vector<std::pair<std::size_t, std::size_t>> parts;  // loop 0, 1, ...; then one loop beyond
  };
  const Case cases[] = {
      {512, 50, 0, {{512, 256}, {512, 256}}},  // no split: every loop has it all
      {512, 50, 4, {{128, 64}, {128, 64}, {128, 64}, {128, 64}, {128, 64}}},
      {10, 50, 4, {{3, 2}, {3, 1}, {2, 1}, {2, 1}, {2, 1}}},          // remainders go to the first loops
      {3, 100, 5, {{1, 1}, {1, 1}, {1, 1}, {1, 0}, {1, 0}, {1, 0}}},  // at least one slot, maybe no capport one
      {7, 1, 2, {{4, 1}, {3, 0}, {3, 0}}},                            // 1 % of 7 rounds up to one slot
      {SIZE_MAX, 50, 0, {{SIZE_MAX, SIZE_MAX / 2}}},                  // no overflow on the way
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.total) + " " + std::to_string(tc.percent) + "% over " + std::to_string(tc.loops));
    auto [t, err] = detail::Upstream::make(detail::DialTarget{}, 1s, {tc.total, tc.percent, tc.loops});
    ASSERT_FALSE(err) << err.text();
    std::size_t slots = 0, capport = 0;
    for (unsigned i = 0; i < tc.parts.size(); ++i) {
      EXPECT_EQ(t->share(i), tc.parts[i]) << "loop " << i;
      if (i < tc.loops) {
        slots += t->share(i).first;
        capport += t->share(i).second;
      }
    }
    if (tc.loops > 0 && tc.total >= tc.loops) {
      // The parts add up to the budget, and the captive portal's to its share.
      EXPECT_EQ(slots, tc.total);
      EXPECT_EQ(capport, std::max<std::size_t>(1, tc.total * static_cast<std::size_t>(tc.percent) / 100));
    }
  }
}

// Starts each call on one loop at once (in this order), runs them all, and
// gives each one's error text ("" for success) and time taken.
struct Ended {
  std::string text;
  std::chrono::milliseconds took{};
};
std::vector<Ended> runTogether(Client& c, const std::vector<std::pair<std::string, RouteClass>>& calls) {
  asio::io_context ioc;
  std::vector<Ended> out(calls.size());
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    asio::co_spawn(
        ioc,
        [&, i]() -> asio::awaitable<void> {
          CallError err = (co_await c.MappingReverse(calls[i].first, 1, std::nullopt, calls[i].second)).second;
          out[i] = {err ? err.text() : "",
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)};
        },
        asio::detached);
  }
  ioc.run();
  return out;
}

// One series of the scrape, by its whole name with labels; "?" when absent.
std::string sample(const std::string& series) {
  const std::string all = metrics::scrape("test");
  const std::string key = "\n" + series + " ";
  auto at = all.find(key);
  return at == std::string::npos ? "?" : all.substr(at + key.size(), all.find('\n', at + 1) - at - key.size());
}
std::string inFlightGauge() { return sample("ostreld_core_calls_in_flight"); }
long budgetCount(const char* what, const char* routeClass) {
  return std::stol(sample(std::string("ostreld_core_budget_") + what + "_total{route_class=\"" + routeClass + "\"}"));
}

TEST(CoreBudget, CapportNeverWaitsAndV1WaitsInOrder) {
  using RC = RouteClass;
  const RC cap = RC::Capport, v1 = RC::V1;
  struct Case {
    const char* name;
    Limits limits;
    std::chrono::nanoseconds timeout;
    std::vector<std::pair<std::string, RC>> calls;
    std::vector<const char*> want;  // "" ok, "busy" refused, "timeout" timed out in flight
    std::size_t peak;               // connections the core saw at once, at most
    long queued;                    // v1 calls that waited for a slot
  };
  const std::vector<Case> cases = {
      {"captive portal beyond its share refused at once",
       {4, 50, 0},
       5s,
       {{"1.0.0.1", cap}, {"1.0.0.2", cap}, {"1.0.0.3", cap}, {"1.0.0.4", cap}},
       {"", "", "busy", "busy"},
       2,
       0},
      {"v1 takes the whole budget and the rest waits its turn",
       {2, 50, 0},
       5s,
       {{"2.0.0.1", v1}, {"2.0.0.2", v1}, {"2.0.0.3", v1}, {"2.0.0.4", v1}, {"2.0.0.5", v1}},
       {"", "", "", "", ""},
       2,
       3},
      {"captive portal refused while v1 holds the budget",
       {2, 50, 0},
       5s,
       {{"3.0.0.1", v1}, {"3.0.0.2", v1}, {"3.0.0.3", cap}, {"3.0.0.4", v1}},
       {"", "", "busy", ""},
       2,
       1},
      {"captive portal within its share as before",
       {3, 100, 0},
       5s,
       {{"4.0.0.1", cap}, {"4.0.0.2", cap}, {"4.0.0.3", cap}},
       {"", "", ""},
       3,
       0},
      // The first times out at the core; the others were still waiting.
      {"v1 waiting past its time-out fails busy",
       {1, 50, 0},
       250ms,
       {{"5.0.0.1", v1}, {"5.0.0.2", v1}, {"5.0.0.3", v1}},
       {"timeout", "busy", "busy"},
       1,
       2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeCore core;  // its peak is this case's
    core.setDefault(FakeAnswer(200, "{}").after(300ms));
    auto [client, err] = Client::New(core.url(), "tok", tc.timeout, tc.limits);
    ASSERT_FALSE(err) << err.text();
    const long queued0 = budgetCount("queued", "v1"), refusedV1 = budgetCount("refused", "v1"),
               refusedCap = budgetCount("refused", "capport");
    std::vector<Ended> got = runTogether(*client, tc.calls);
    long busyV1 = 0, busyCap = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (std::string(tc.want[i]) == "busy") ++(tc.calls[i].second == cap ? busyCap : busyV1);
    }
    EXPECT_EQ(budgetCount("queued", "v1") - queued0, tc.queued);
    EXPECT_EQ(budgetCount("refused", "v1") - refusedV1, busyV1);
    EXPECT_EQ(budgetCount("refused", "capport") - refusedCap, busyCap);
    EXPECT_EQ(budgetCount("queued", "capport"), 0);
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < got.size(); ++i) {
      std::string want = tc.want[i];
      if (want == "timeout") {
        EXPECT_EQ(got[i].text, "core call timed out after 250 ms") << i;
        seen.push_back("GET /v0/mapping/reverse?ip=" + tc.calls[i].first + "&port=1");
      } else if (want == "busy") {
        EXPECT_EQ(got[i].text, "core busy") << i;
        // A captive-portal call is refused at once; a v1 call at its time-out.
        if (tc.calls[i].second == cap) {
          EXPECT_LT(got[i].took, 150ms) << i;
        } else {
          EXPECT_GE(got[i].took, tc.timeout - 50ms) << i;
        }
      } else {
        EXPECT_EQ(got[i].text, "") << i;
        seen.push_back("GET /v0/mapping/reverse?ip=" + tc.calls[i].first + "&port=1");
      }
    }
    // The core got exactly the admitted calls, wave after wave in the order
    // they were made, and never more of them at once than the budget. The
    // calls of one wave go out together on connections of their own, so the
    // core may see those in any order.
    std::vector<std::string> targets;
    for (const auto& r : core.requests()) targets.push_back(r.method + " " + r.target);
    for (auto* v : {&targets, &seen}) {
      for (std::size_t at = 0; at < v->size(); at += tc.peak) {
        auto wave = v->begin() + static_cast<std::ptrdiff_t>(at);
        std::sort(wave, wave + static_cast<std::ptrdiff_t>(std::min(tc.peak, v->size() - at)));
      }
    }
    EXPECT_EQ(targets, seen);
    EXPECT_LE(core.connectionsPeak(), tc.peak);
    EXPECT_EQ(inFlightGauge(), "0");
  }
}

// A v1 call cancelled while it waits gives up its place; the one behind it
// still gets the slot.
TEST(CoreBudget, CancelledWhileWaiting) {
  FakeCore core;
  core.setDefault(FakeAnswer(200, "{}").after(200ms));
  auto [client, err] = Client::New(core.url(), "tok", 5s, {1, 50, 0});
  ASSERT_FALSE(err) << err.text();
  asio::io_context ioc;
  asio::cancellation_signal sig;
  std::vector<std::string> texts(3, "unset");
  for (int i = 0; i < 3; ++i) {
    auto call = [&, i]() -> asio::awaitable<void> {
      texts[i] = (co_await client->LineStatus("L" + std::to_string(i))).second.text();
    };
    // co_spawn keeps the function object, whose captures the coroutine uses.
    if (i == 1) {
      asio::co_spawn(ioc, call, asio::bind_cancellation_slot(sig.slot(), asio::detached));
    } else {
      asio::co_spawn(ioc, call, asio::detached);
    }
  }
  asio::steady_timer t(ioc, 50ms);
  t.async_wait([&](const boost::system::error_code&) { sig.emit(asio::cancellation_type::terminal); });
  ioc.run();
  EXPECT_EQ(texts, (std::vector<std::string>{"", "context canceled", ""}));
  std::vector<std::string> targets;
  for (const auto& r : core.requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/v0/lines/L0/status", "/v0/lines/L2/status"}));
  EXPECT_EQ(inFlightGauge(), "0");
}

}  // namespace
}  // namespace ostrel::core
