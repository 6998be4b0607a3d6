// The core client: every call to the core service is one HTTP/1.1 exchange
// (detail::exchange, core/exchange.h) on a keep-alive connection from the
// calling coroutine's event loop (each loop keeps its own pool, see
// core/pool.h).
//
// Besides the headers the exchange sets (Authorization; Content-Type with a
// body), the client adds Host, and Content-Length when there is a body (0
// for a PUT, POST or PATCH without one). An http core behind HTTP_PROXY is
// asked with absolute targets; an https core behind HTTPS_PROXY through a
// CONNECT tunnel. The proxy variables are read once, by New.
//
// A call is cancelled by terminal cancellation through the awaiting
// coroutine's cancellation slot (the north request going away): it ends with
// the failure "context canceled" and its connection is closed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace ostrel::core {

namespace asio = boost::asio;

namespace detail {
struct ClientAccess;  // lets detail::exchange (core/exchange.h) reach Impl
}

/// A core answer whose status lies outside 200..299.
struct Err {
  int Status = 0;
  std::string Body;  // at most the first 4096 bytes, as received
  /// "core %d: %s"
  std::string Error() const;
};

/// What ended a core call other than its answer; callers and the metrics tell
/// failures apart by it, never by their texts.
enum class Failure : std::uint8_t {
  None,
  Request,    // no call could be made: the URL, the token, the method or path, the executor
  Status,     // the core answered outside 200..299 (an Err)
  Timeout,    // the call's time-out passed while it was in flight
  Cancelled,  // the caller went away
  Transport,  // lookup, connect, the proxy's tunnel, TLS, sending or reading
  Malformed,  // the answer is not HTTP
  TooLarge,   // a 2xx answer beyond what is buffered
  Busy,       // refused by the budget of calls in flight
  Decode,     // a 2xx answer whose body does not decode
};

/// The error value of a core call: none, an Err, or another failure (URL,
/// encoding, transport, time-out, cancellation, decoding) with its text.
class CallError {
 public:
  CallError() = default;
  static CallError fromErr(Err e);
  static CallError other(Failure why, std::string text);

  explicit operator bool() const { return why_ != Failure::None; }
  Failure failure() const { return why_; }
  /// The Err when the failure is one, else nullptr.
  const Err* asErr() const { return err_ ? &*err_ : nullptr; }
  /// The failure's text ("core 500: ..." for an Err).
  std::string text() const;

 private:
  Failure why_ = Failure::None;
  std::optional<Err> err_;
  std::string text_;
};

struct Subscription {
  std::int64_t ID = 0;
  std::optional<std::string> PortalID;  // "portal_subscription_id"
  std::string Tenant;
  bool InternetActive = false;
  bool AbuseIsolated = false;
};

struct Line {
  std::string CircuitID;    // "circuit_id"
  std::string Tier;         // "tier"
  std::string WalledState;  // "walled_state"
};

/// The client's operations, one per call below; the metrics label a call with
/// its name in kOperations.
enum class Operation : std::uint8_t {
  UpsertSubscription,
  GetSubscription,
  LinkLine,
  UnlinkLine,
  PutLinePolicy,
  LineStatus,
  MappingReverse,
};
inline constexpr std::array<std::string_view, 7> kOperations = {
    "UpsertSubscription", "GetSubscription", "LinkLine", "UnlinkLine", "PutLinePolicy", "LineStatus", "MappingReverse"};
static_assert(static_cast<std::size_t>(Operation::MappingReverse) + 1 == kOperations.size());

/// At most this many connections to the core are open per event loop and
/// client, connecting ones included; callers beyond wait, in order and within
/// their time-out, for one to come free.
inline constexpr std::size_t kMaxConnectionsPerLoop = 256;
/// Of those, at most this many stay open unused. A lookup load of 500
/// concurrent HTTP/2 streams keeps some 160 connections a loop busy, with
/// swings above that; at 128 the pool closed and reopened about one
/// connection per 28 calls (bench/README.md).
inline constexpr std::size_t kMaxIdleConnectionsPerLoop = 192;

/// Who a call is made for: the provisioning API, whose calls may wait for the
/// budget, or the captive-portal API, whose calls never wait.
enum class RouteClass : std::uint8_t { V1, Capport };

/// The failure text of a call refused by the budget.
inline constexpr std::string_view kCoreBusy = "core busy";

/// The budget of core calls in flight. Each event loop that calls the core
/// gets its own part of it, so that counting needs no lock: with loops set,
/// maxInflight is split evenly between that many loops (each gets at least
/// one; a loop beyond the count gets the smallest part), and the captive
/// portal's part the same way (a loop may get none of it); with loops 0 every
/// loop has the whole budget. A captive-portal call that finds its loop's
/// captive-portal part or whole part in use fails at once with kCoreBusy; a
/// /v1 call waits, in arrival order, for a free slot on its loop, and fails
/// with kCoreBusy when its time-out passes first. A call holds its slot from
/// admission (before its connection) until it ends.
struct Limits {
  std::size_t maxInflight = 512;
  int capportSharePercent = 50;  // 1 to 100
  unsigned loops = 0;
};

class Client {
 public:
  /// Parses coreURL as a URL reference; fails with "core_url: " and the
  /// parser's message. A timeout of zero or less sets no limit.
  static Result<std::shared_ptr<Client>> New(const std::string& coreURL, std::string token,
                                             std::chrono::nanoseconds timeout, Limits limits = {});

  asio::awaitable<std::pair<Subscription, CallError>> UpsertSubscription(std::string portalID, std::string tenant,
                                                                         bool internetActive, bool abuseIsolated);
  asio::awaitable<std::tuple<Subscription, std::vector<Line>, CallError>> GetSubscription(std::string portalID);
  asio::awaitable<std::pair<Line, CallError>> LinkLine(std::string circuitID, std::int64_t subscriptionID);
  asio::awaitable<std::pair<Line, CallError>> UnlinkLine(std::string circuitID);
  asio::awaitable<std::pair<Line, CallError>> PutLinePolicy(std::string circuitID, std::optional<std::string> tier,
                                                            std::optional<std::string> walledState);
  asio::awaitable<std::pair<json::Object, CallError>> LineStatus(std::string circuitID);
  asio::awaitable<std::pair<json::Object, CallError>> MappingReverse(std::string ip, std::optional<std::uint16_t> port,
                                                                     std::optional<std::string> at,
                                                                     RouteClass rc = RouteClass::V1);

  ~Client();

 private:
  friend struct detail::ClientAccess;
  Client() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::core
