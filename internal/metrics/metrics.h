// Counters and histograms for operators, exposed in the Prometheus text format
// (version 0.0.4).
//
// Counting never takes a lock and never writes a cache line that another
// thread writes: every thread counts into its own shard, found through a
// thread-local pointer, and a scrape sums the shards. Label values come from
// small fixed sets (route patterns registered at start-up, the router's
// methods, refusal reasons and core operations, each listed by the module that
// owns it and registered at start-up, and core outcomes), so the number of
// series stays bounded whatever clients send.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace ostrel::metrics {

/// The label sets whose values the module that owns them lists (a constexpr
/// array beside the code that counts with it): the router's methods, the north
/// API's refusal reasons, the core client's operations. The daemon registers
/// each list once at start-up (see Registry::labels).
enum class LabelSet : std::uint8_t {
  Method,         // the router's methods; any other method received counts as "other"
  Refusal,        // refusal reasons; a reason not listed counts as "other"
  CoreOperation,  // the core client's operations, counted by their place in the list
};

/// The most values one label set takes.
inline constexpr std::size_t kMaxLabels = 15;

/// How a core call ended: an answer in 200..299, an answer of another status
/// class, or no usable answer.
enum class CoreOutcome : std::uint8_t {
  Ok,
  Status1xx,
  Status3xx,
  Status4xx,
  Status5xx,
  Timeout,
  Cancelled,
  TransportError,
  Busy,  // refused by the budget of calls in flight, never sent
};

/// Who a core call is made for, for the budget's series.
enum class CoreRouteClass : std::uint8_t { Capport, V1 };

/// The outcome for an answer with this status: Ok for 200..299, else its class
/// (statuses outside 100..599 count as transport errors: no valid answer).
CoreOutcome outcomeForStatus(int status);

enum class Protocol : std::uint8_t { Http1, Http2 };

/// How a north connection's peer address was learned: the TCP peer itself, a
/// PROXY header of version 1 or 2 naming the client, or the TCP peer after a
/// header that named none (LOCAL, UNKNOWN: a balancer's own check).
enum class PeerSource : std::uint8_t { Direct, ProxyV1, ProxyV2, Local };

/// Why a connection from a trusted peer was closed before TLS.
enum class ProxyFailure : std::uint8_t { Missing, Malformed, TooLong, Unsupported, Timeout, Closed };

/// The route label of requests that no route took (not found, refused before
/// routing).
inline constexpr int kUnmatchedRoute = 0;

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  /// The process's registry, which the daemon's counting calls and the
  /// metrics listener use.
  static Registry& global();

  /// The label id of a route pattern ("/v1/subscriptions/{subID}"), the same id
  /// for the same pattern. Meant for start-up; takes a lock. Past the table's
  /// room (63 patterns) it returns kUnmatchedRoute.
  int route(std::string_view pattern);

  /// Registers the values of label set s, in the order the series list them.
  /// Meant for start-up; takes a lock. The same values again change nothing.
  /// Refused, changing nothing: values for a set already registered with
  /// others, more than kMaxLabels, an empty or repeated value, or "other" (the
  /// label of a count that names none of them).
  Error labels(LabelSet s, std::span<const std::string_view> values);

  // Counting, from any thread, without locks.

  /// One answered request: its route id, method as received (anything but the
  /// registered methods counts as "other"), final status, refusal reason
  /// (empty when admitted) and time taken.
  void request(int route, std::string_view method, int status, std::string_view reason, std::chrono::nanoseconds took);
  /// One core call, by the index of its operation in the registered list
  /// (an operation past the list is not counted).
  void coreCall(std::size_t op, CoreOutcome outcome, std::chrono::nanoseconds took);
  template <class Op>
  requires std::is_enum_v<Op>
  void coreCall(Op op, CoreOutcome outcome, std::chrono::nanoseconds took) {
    coreCall(static_cast<std::size_t>(op), outcome, took);
  }
  void connectionOpened(Protocol p);
  void connectionClosed(Protocol p);
  void tlsHandshakeFailed();
  /// The budget of core calls in flight: a call took a slot or gave it back
  /// (possibly on another thread's shard: only the sum is meaningful); a call
  /// had to wait for one; a call was refused one (at once, or when its
  /// time-out passed while it waited).
  void coreSlotTaken();
  void coreSlotReturned();
  void coreBudgetQueued(CoreRouteClass c);
  void coreBudgetRefused(CoreRouteClass c);
  /// A completed TLS handshake, resumed from a ticket or full.
  void tlsHandshake(bool resumed);
  void connectionSource(PeerSource s);
  void proxyHeaderFailed(ProxyFailure reason);
  /// The number of worker threads serving the north listener, set at start-up.
  void setWorkers(unsigned n) { workers_.store(n, std::memory_order_relaxed); }

  /// Appends every series of this registry in the text format.
  void render(std::string& out) const;

  struct Shard;
  struct LabelTable;

 private:
  Shard& local();
  Shard& attach();

  const std::uint64_t serial_;
  mutable std::mutex mu_;  // shards_ and routes_; never taken while counting
  std::vector<std::unique_ptr<Shard>> shards_;
  std::vector<std::string> routes_;
  const std::unique_ptr<LabelTable[]> labels_;  // by LabelSet; read while counting without the lock
  std::atomic<unsigned> workers_{0};
};

/// Times one core call from construction; finish counts it once in the global
/// registry with its outcome.
class CoreTimer {
 public:
  template <class Op>
  requires std::is_enum_v<Op>
  explicit CoreTimer(Op op) : op_(static_cast<std::size_t>(op)), start_(std::chrono::steady_clock::now()) {}
  void finish(CoreOutcome outcome) const {
    Registry::global().coreCall(op_, outcome, std::chrono::steady_clock::now() - start_);
  }

 private:
  std::size_t op_;
  std::chrono::steady_clock::time_point start_;
};

/// Appends the process series: resident and virtual memory, open and maximum
/// descriptors, CPU seconds, start time.
void renderProcess(std::string& out);

/// The whole scrape: the global registry's series, the process series and
/// ostreld_build_info with this version (and, when given, the event loop's
/// hooks into Asio as its loop_hooks label).
std::string scrape(std::string_view version, std::string_view loopHooks = {});

/// The Content-Type of a scrape.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace ostrel::metrics
