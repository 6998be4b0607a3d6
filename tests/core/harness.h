// Running core calls to completion in tests, and what the core tests share.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/client.h"
#include "support/run_on.h"

namespace ostrel::core::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using ostrel::testing::runOn;

/// Runs one awaitable on a fresh io_context (hence a fresh pool) and
/// returns its value.
template <class T>
T run(asio::awaitable<T> a) {
  // Because the io_context is local, nothing outlives the call: no timers, no pooled connections.
  asio::io_context ioc;
  return runOn(ioc, std::move(a));
}

// Every test client uses the token "tok". A failure is reported with EXPECT, not ASSERT, so the
// returned pointer may be null.
inline std::shared_ptr<Client> mustNew(const std::string& url, std::chrono::nanoseconds timeout = 5s) {
  auto [c, err] = Client::New(url, "tok", timeout);
  EXPECT_FALSE(err) << err.text();
  return c;
}

// Sets (or, with nullptr, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before setenv, since the pointer from getenv need not
  // stay valid once the variable changes.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Puts back the saved value, or removes the variable when it did not exist before.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // A copy would restore the variable twice, the second time over any newer value.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals used here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

// Unsets all eight proxy variables; they stay unset until the returned vector is destroyed. They
// are held through unique_ptr because ScopedEnv cannot be copied or moved.
inline std::vector<std::unique_ptr<ScopedEnv>> clearProxyEnv() {
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
  for (const char* v :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) {
    cleared.push_back(std::make_unique<ScopedEnv>(v, nullptr));
  }
  return cleared;
}

using Call = std::function<asio::awaitable<CallError>(Client&)>;

// Each operation reduced to its error, for tables of request shapes.
inline Call upsert(std::string id, std::string tenant, bool ia, bool ai) {
  // Arguments are captured by value, so the coroutine reads copies held by the Call, not the
  // caller's variables.
  return [=](Client& c) -> asio::awaitable<CallError> {
    co_return (co_await c.UpsertSubscription(id, tenant, ia, ai)).second;
  };
}
inline Call getSub(std::string id) {
  // GetSubscription returns a tuple whose third element is the error.
  return [=](Client& c) -> asio::awaitable<CallError> { co_return std::get<2>(co_await c.GetSubscription(id)); };
}
inline Call link(std::string cid, std::int64_t sub) {
  return [=](Client& c) -> asio::awaitable<CallError> { co_return (co_await c.LinkLine(cid, sub)).second; };
}
inline Call unlink(std::string cid) {
  return [=](Client& c) -> asio::awaitable<CallError> { co_return (co_await c.UnlinkLine(cid)).second; };
}
inline Call policy(std::string cid, std::optional<std::string> tier, std::optional<std::string> ws) {
  return [=](Client& c) -> asio::awaitable<CallError> { co_return (co_await c.PutLinePolicy(cid, tier, ws)).second; };
}
inline Call status(std::string cid) {
  return [=](Client& c) -> asio::awaitable<CallError> { co_return (co_await c.LineStatus(cid)).second; };
}
inline Call reverse(std::string ip, std::optional<std::uint16_t> port, std::optional<std::string> at) {
  return [=](Client& c) -> asio::awaitable<CallError> { co_return (co_await c.MappingReverse(ip, port, at)).second; };
}

// Each call runs on its own io_context, so calls made one after another share no connections.
inline CallError runCall(Client& c, const Call& call) { return run(call(c)); }

}  // namespace ostrel::core::testing
