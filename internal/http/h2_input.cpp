/*
 * Decodes a frame header and keeps the reset token bucket and skipped-id lookup that
 * FrameGuard::judge relies on.
 */
#include "http/h2_input.h"

#include <algorithm>

namespace ostrel::http::detail {

FrameHead FrameScan::parse(const std::uint8_t* p) {
  FrameHead h;
  h.length = static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
  h.type = p[3];
  h.flags = p[4];
  // The reserved top bit is masked off, so the stream id is never negative.
  h.stream =
      static_cast<std::int32_t>((static_cast<std::uint32_t>(p[5]) << 24 | static_cast<std::uint32_t>(p[6]) << 16 |
                                 static_cast<std::uint32_t>(p[7]) << 8 | p[8]) &
                                0x7fffffff);
  return h;
}

bool FrameGuard::takeReset(Clock::time_point now) {
  // Refills by elapsed seconds times kResetRate, capped at kResetBurst: 0.5 tokens and 0.1 s later
  // gives 3.8.
  tokens_ = std::min(kResetBurst, tokens_ + std::chrono::duration<double>(now - refilled_).count() * kResetRate);
  refilled_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

bool FrameGuard::skipped(std::int32_t id) const {
  for (auto [first, last] : gaps_) {
    if (id >= first && id <= last) return true;
  }
  return false;
}

}  // namespace ostrel::http::detail
