// The simulator's HTTP face: the /v0 routes over a Core, behind a bearer token.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "faults.h"
#include "front.h"
#include "http/request.h"
#include "router/router.h"
#include "sim.h"

namespace ostrel::coresim {

/// Largest request body the simulator reads; longer ones get 413.
inline constexpr std::size_t kMaxBody = 1 << 20;

class Service {
 public:
  /// Every route but GET /health and GET /stats needs "Authorization: Bearer <token>".
  Service(Core& core, std::string token);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// The handler for the server; the Service must outlive it.
  http::Handler handler() { return router_.handler(); }

  enum class Op { PutSubscription, GetSubscription, Link, Unlink, Policy, Status, Reverse, Health, Stats };
  bool authorized(const http::Request& r) const;
  Core& core() { return core_; }

  /// Fault mode: every authorized call but /health draws its fate from dice
  /// first. Resets need the front the calls come through (null when the plan
  /// has none). Set before serving; both must outlive the Service.
  void setFaults(FaultDice* dice, FaultFront* front) {
    dice_ = dice;
    front_ = front;
  }
  FaultDice* dice() const { return dice_; }
  FaultFront* front() const { return front_; }

  /// Counting of the authorized /v0 calls (not /health, not /stats): one
  /// enters when its request has been read and leaves when its handler is
  /// done, answered or abandoned by its caller. GET /stats shows the counts.
  void enter();
  void leave();
  struct Stats {
    std::int64_t calls = 0;        // entered since start
    std::int64_t inFlight = 0;     // entered and not left
    std::int64_t inFlightMax = 0;  // the most in flight at once since start
  };
  Stats stats() const;

 private:
  Core& core_;
  std::string expected_;  // the whole Authorization value
  router::Router router_;
  FaultDice* dice_ = nullptr;
  FaultFront* front_ = nullptr;
  std::atomic<std::int64_t> calls_{0};
  std::atomic<std::int64_t> inFlight_{0};
  std::atomic<std::int64_t> inFlightMax_{0};
};

}  // namespace ostrel::coresim
