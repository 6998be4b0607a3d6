// Where a core URL is reached: the NO_PROXY rules, and the proxy variables of
// the environment as a client made after them sees them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/client.h"
#include "core/dial_target.h"
#include "core/harness.h"
#include "support/fake_core.h"
#include "support/fake_proxy.h"

namespace ostrel::core {
namespace {

using ostrel::testing::FakeAnswer;
using ostrel::testing::FakeCore;
using ostrel::testing::FakeProxy;
using namespace testing;

TEST(CoreClient, NoProxyList) {
  struct Case {
    const char* list;
    const char* host;
    bool covered;
  };
  const std::vector<Case> cases = {
      {"*", "core.example", true},
      {"", "core.example", false},
      {"core.example", "core.example", true},
      {"CORE.example", "core.example", true},
      {".example", "core.example", true},
      {"example", "core.example", true},
      {"example", "badexample", false},
      {"core.example:8080", "core.example", true},
      {"other, core.example", "core.example", true},
      {"other core.example", "core.example", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.2", "127.0.0.1", false},
      {"127.0.0.0/8", "127.0.0.1", true},
      {"10.0.0.0/8", "127.0.0.1", false},
      {"::1", "::1", true},
      {"[::1]", "::1", true},
      {"fd00::/8", "fd12::1", true},
      {"127.0.0.1", "localhost", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(detail::noProxyCovers(tc.list, tc.host), tc.covered) << tc.list << " / " << tc.host;
  }
}

// Proxy variables are cleared for the whole test, so the host's environment cannot steer the
// client. Each case sets its own variables, and every variable it sets is restored when the case
// ends.
TEST(CoreClient, ProxyFromEnvironment) {
  auto cleared = clearProxyEnv();
  FakeCore core;
  FakeProxy proxy;
  core.setDefault(FakeAnswer(200, R"({"circuit_id":"L"})"));
  std::string proxyURL = proxy.url();
  std::string withUser = "http://user:p%40ss@" + proxyURL.substr(7);
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    bool viaProxy;
  };
  const std::vector<Case> cases = {
      {"none", {}, false},
      {"http_proxy", {{"http_proxy", proxyURL}}, true},
      {"HTTP_PROXY", {{"HTTP_PROXY", proxyURL}}, true},
      {"without a scheme", {{"HTTP_PROXY", proxyURL.substr(7)}}, true},
      {"empty lower-case name", {{"http_proxy", ""}, {"HTTP_PROXY", proxyURL}}, true},
      {"HTTPS_PROXY is for https cores", {{"HTTPS_PROXY", proxyURL}}, false},
      {"NO_PROXY", {{"HTTP_PROXY", proxyURL}, {"NO_PROXY", "127.0.0.1"}}, false},
      {"no_proxy *", {{"HTTP_PROXY", proxyURL}, {"no_proxy", "*"}}, false},
      {"NO_PROXY elsewhere", {{"HTTP_PROXY", proxyURL}, {"NO_PROXY", "10.0.0.0/8,.example"}}, true},
      {"with credentials", {{"HTTP_PROXY", withUser}}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [k, v] : tc.env) set.push_back(std::make_unique<ScopedEnv>(k, v.c_str()));
    // The proxy counts connections across all cases, so each case compares the increase only.
    std::size_t before = proxy.connectionsAccepted();
    // A new client per case, because the proxy settings are read when the client is made.
    auto client = mustNew(core.url());
    EXPECT_FALSE(runCall(*client, status("L")));
    EXPECT_EQ(proxy.connectionsAccepted() - before, tc.viaProxy ? 1u : 0u);
    if (tc.viaProxy) {
      // Through a proxy, the request line carries the core's full URL rather than only the path.
      EXPECT_EQ(proxy.firstLines().back(), "GET " + core.url() + "/v0/lines/L/status HTTP/1.1");
      EXPECT_EQ(proxy.lastAuthorization(), tc.name == std::string("with credentials") ? "Basic dXNlcjpwQHNz" : "");
    }
  }
  // A proxy this client cannot speak to fails every call, reaching nothing.
  ScopedEnv socks("HTTP_PROXY", "socks5://127.0.0.1:1");
  auto client = mustNew(core.url());
  CallError err = runCall(*client, status("L"));
  EXPECT_TRUE(err);
  EXPECT_NE(err.text().find("unsupported proxy scheme"), std::string::npos) << err.text();
}

}  // namespace
}  // namespace ostrel::core
