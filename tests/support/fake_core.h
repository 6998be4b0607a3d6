// A scripted stand-in for the core service, for tests: a plain HTTP/1.1
// server on 127.0.0.1 (an ephemeral port) with its own thread, which records
// every request exactly as received and answers from a script.
//
//   ostrel::testing::FakeCore core;
//   core.on("GET", "/v0/lines/L1/status", {200, R"({"leases":[]})"});
//   core.push({500, "boom"});                 // the next request, whatever it is
//   ... point the client at core.url() ...
//   auto reqs = core.requests();               // method, target, headers, body
//
// Choosing the answer for a request: the queue of pushed answers first (one
// per request, in order), then the rules (the most recently added match
// wins), then the default (200 "{}").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::testing {

struct FakeAnswer {
  enum class Mode {
    Reply,  // answer with status, headers and body (keep-alive)
    Close,  // close the connection without answering
    Hang,   // never answer; the connection stays open until the client leaves
    Reset,  // send the first half of the answer, then reset the connection (RST)
  };
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length
  std::chrono::milliseconds delay{0};                        // wait before acting
  Mode mode = Mode::Reply;
  /// When set, these bytes are written as the whole answer instead (status,
  /// headers and body are ignored) and the connection is closed after them.
  std::optional<std::string> raw;
  /// When set, these bytes are written as the whole answer, one piece at a
  /// time with pieceGap between, and the connection stays open for the next.
  std::vector<std::string> pieces;
  std::chrono::milliseconds pieceGap{30};

  FakeAnswer() = default;
  FakeAnswer(int s, std::string b = {}) : status(s), body(std::move(b)) {}
  static FakeAnswer close() {
    FakeAnswer a;
    a.mode = Mode::Close;
    return a;
  }
  static FakeAnswer hang() {
    FakeAnswer a;
    a.mode = Mode::Hang;
    return a;
  }
  static FakeAnswer reset(int s, std::string b) {
    FakeAnswer a(s, std::move(b));
    a.mode = Mode::Reset;
    return a;
  }
  FakeAnswer after(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
};

struct FakeCoreOptions {
  /// Serve HTTPS with a certificate for 127.0.0.1 and localhost, signed by a
  /// CA made for this instance (caFile()).
  bool tls = false;
  /// The names the certificate is valid for, as an OpenSSL subjectAltName.
  std::string certNames = "IP:127.0.0.1,DNS:localhost";
};

struct FakeRequest {
  std::string method;
  std::string target;    // path and query as sent (an absolute target without its scheme and authority)
  std::string absolute;  // the scheme and authority of an absolute target, else empty
  std::string path;      // target up to '?'
  std::string query;     // after '?', empty when none
  bool hasQuery = false;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::size_t connection = 0;  // 1 for the first accepted connection, and so on

  /// The first header with this name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

class FakeCore {
 public:
  FakeCore();  // listening when constructed
  explicit FakeCore(FakeCoreOptions o);
  ~FakeCore();
  FakeCore(const FakeCore&) = delete;
  FakeCore& operator=(const FakeCore&) = delete;

  std::uint16_t port() const;
  /// "http://127.0.0.1:PORT" ("https://..." in TLS mode; no trailing slash).
  std::string url() const;
  /// In TLS mode, a PEM file holding the CA that signed the certificate.
  std::string caFile() const;

  /// Answers requests whose method equals `method` ("" for any) and whose path
  /// equals `path` exactly.
  void on(std::string method, std::string path, FakeAnswer a);
  /// The same for every path that starts with `prefix`.
  void onPrefix(std::string method, std::string prefix, FakeAnswer a);
  /// Queues an answer for the next request not yet answered.
  void push(FakeAnswer a);
  void setDefault(FakeAnswer a);

  /// Copies of the requests received so far, in arrival order.
  std::vector<FakeRequest> requests() const;
  std::size_t requestCount() const;
  /// The last request (an empty one, method "", when none arrived).
  FakeRequest last() const;
  /// Waits until at least n requests arrived; false on time-out.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  /// TCP connections accepted so far, and those still open.
  std::size_t connectionsAccepted() const;
  std::size_t connectionsOpen() const;
  /// The most connections that were open at once.
  std::size_t connectionsPeak() const;
  /// TLS handshakes completed, those that resumed a session, and the server
  /// name (SNI) of the last one ("" when none was sent).
  std::size_t tlsHandshakes() const;
  std::size_t tlsResumed() const;
  std::string lastServerName() const;
  /// Closes every connection that waits for its next request; returns how
  /// many it closed.
  std::size_t closeIdle();
  /// Forgets requests, rules and queued answers (connections stay).
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::testing
