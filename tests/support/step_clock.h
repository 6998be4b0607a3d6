// Time that passes only when a test steps it, for a server given the clock as
// ServerOptions::clock: instead of sleeping past a deadline, the test moves
// the clock a tick at a time and lets the server look at its deadlines after
// each, as its timer does every kTick.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "http/server.h"
#include "http/worker.h"

namespace ostrel::testing {

class StepClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  time_point now() const { return start_ + std::chrono::nanoseconds(offset_.load()); }
  /// For ServerOptions::clock; the StepClock must outlive the server.
  std::function<time_point()> source() const {
    return [this] { return now(); };
  }

  /// Moves the clock by d in steps of one tick, srv looking at its deadlines
  /// after each step; pause is real time given to the server after each tick,
  /// for work it does that the test cannot watch for.
  void step(http::Server& srv, std::chrono::milliseconds d,
            std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    for (auto done = std::chrono::milliseconds(0); done < d; done += tick()) {
      advance(tick());
      srv.tick();
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }

  /// Steps a tick at a time until seen() holds (asked after each tick, and
  /// free to wait a little real time for what the server sends), for at most
  /// limit. Returns the time stepped when seen() held; nullopt if it never did.
  std::optional<std::chrono::milliseconds> stepUntil(http::Server& srv, const std::function<bool()>& seen,
                                                     std::chrono::milliseconds limit) {
    for (auto done = std::chrono::milliseconds(0); done <= limit;) {
      if (seen()) return done;
      advance(tick());
      srv.tick();
      done += tick();
    }
    return std::nullopt;
  }

 private:
  static constexpr std::chrono::milliseconds tick() { return http::detail::kTick; }
  void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

  time_point start_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_{0};
};

}  // namespace ostrel::testing
