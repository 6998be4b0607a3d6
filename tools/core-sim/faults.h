// Fault mode: a misbehaving core on demand. A FaultPlan says how often each
// kind of fault happens; FaultDice draws them from one seeded generator, so a
// run with the same seed draws the same sequence.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::coresim {

using Millis = std::chrono::milliseconds;

/// A closed range of durations, drawn uniformly.
struct MillisRange {
  Millis low{0};
  Millis high{0};
  friend bool operator==(const MillisRange&, const MillisRange&) = default;
};

struct FaultPlan {
  // Shares of calls, in percent of all /v0 calls; together at most 100.
  double delayShare = 0;    // answered after a delay drawn from delay
  double errorShare = 0;    // answered 500 or 503 with a body longer than 4096 bytes
  double resetShare = 0;    // connection reset in the middle of the answer
  double garbageShare = 0;  // answered 200 with a body that is not JSON
  double hangShare = 0;     // never answered; held until the client gives up
  MillisRange delay{Millis(100), Millis(2000)};
  /// Idle connections closed after a time drawn from this range; high 0: never.
  MillisRange idleClose;
  /// Core down (connections refused) for downFor every downEvery; 0: never.
  Millis downFor{0};
  Millis downEvery{0};
  std::uint64_t seed = 1;

  /// True when any fault is asked for.
  bool active() const;
  /// True when a fault needs control of the connections (reset, idle close, down).
  bool needsFront() const;
};

/// Applies one "-fault-..." flag (name without the dash) to plan. Returns
/// false when name is not a fault flag; an error for a bad value.
Result<bool> applyFaultFlag(FaultPlan& plan, std::string_view name, std::string_view value);

/// Checks the plan as a whole (shares add up to at most 100, ranges ordered,
/// down period shorter than its cycle).
Error checkFaultPlan(const FaultPlan& plan);

enum class FaultKind { None, Delay, Error, Reset, Garbage, Hang };

struct FaultDraw {
  FaultKind kind = FaultKind::None;
  Millis delay{0};  // Delay
  int status = 0;   // Error: 500 or 503
};

/// The seeded generator behind every fault; safe to use from several threads.
class FaultDice {
 public:
  explicit FaultDice(const FaultPlan& plan);
  const FaultPlan& plan() const { return plan_; }
  /// The fate of the next call.
  FaultDraw next();
  /// How long the next connection may stay idle; zero: forever.
  Millis idleLimit();

 private:
  Millis draw(const MillisRange& r);  // with mu_ held

  FaultPlan plan_;
  std::mutex mu_;
  std::mt19937_64 gen_;
};

/// The body of an Error fault: a JSON error text longer than 4096 bytes.
std::string faultErrorBody(int status);
/// The body of a Garbage fault: an HTML page, as a proxy in the way would send.
std::string_view faultGarbageBody();

}  // namespace ostrel::coresim
