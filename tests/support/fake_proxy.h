// A forwarding HTTP proxy for tests, on 127.0.0.1 with its own thread. It
// reads the first request head of each client connection: for CONNECT it
// opens a tunnel to the named host and port; for an absolute target
// (http://host:port/...) it connects there and passes that request and
// everything after it on unchanged. Either way the bytes then flow both ways
// until one side closes; a reset on one side becomes a reset on the other.
//
//   ostrel::testing::FakeProxy proxy;
//   setenv("HTTP_PROXY", proxy.url().c_str(), 1);
//   ... proxy.firstLines() -> {"CONNECT 127.0.0.1:4711 HTTP/1.1", ...}
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::testing {

class FakeProxy {
 public:
  FakeProxy();
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  /// "http://127.0.0.1:PORT".
  std::string url() const;
  /// The request line that opened each client connection, in order.
  std::vector<std::string> firstLines() const;
  /// The Proxy-Authorization header of the last opening request, or "".
  std::string lastAuthorization() const;
  /// Client connections accepted so far.
  std::size_t connectionsAccepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::testing
