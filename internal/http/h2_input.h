// What an HTTP/2 client sends, followed frame by frame ahead of nghttp2: the
// connection looks at each frame's header before nghttp2 does, so that it can
// hold back a frame, or end the connection before the frame costs anything.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::http::detail {

/// A frame's header (RFC 9113 4.1).
struct FrameHead {
  std::uint32_t length = 0;
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t stream = 0;
};

/// Splits the client's bytes (the 24-byte preface, then frames) at frame
/// headers. Bytes go on to nghttp2 in pieces: runs of the input, and frame
/// headers that arrived split across reads, reassembled here.
class FrameScan {
 public:
  /// What to do with a frame, judged on its header.
  enum class Verdict { Pass, Drop, Stop };

  /// Walks through input. judge(head) is called once per frame header and
  /// decides; feed(bytes) gets what nghttp2 is to read, in order, and returns
  /// false to stop. Drop skips the header (only for frames without payload);
  /// Stop ends the walk before the frame. Returns false when stopped.
  template <typename Judge, typename Feed>
  bool walk(std::span<const std::uint8_t> input, Judge&& judge, Feed&& feed);

 private:
  static FrameHead parse(const std::uint8_t* p);

  std::size_t prefaceLeft_ = 24;
  std::uint32_t payloadLeft_ = 0;
  std::array<std::uint8_t, 9> head_{};
  std::size_t headHave_ = 0;
};

template <typename Judge, typename Feed>
bool FrameScan::walk(std::span<const std::uint8_t> input, Judge&& judge, Feed&& feed) {
  const std::uint8_t* p = input.data();
  const std::uint8_t* end = p + input.size();
  const std::uint8_t* from = p;  // the start of the run not yet fed
  auto flush = [&](const std::uint8_t* to) {
    bool ok = to == from || feed(std::span<const std::uint8_t>(from, to));
    from = to;
    return ok;
  };
  while (p < end) {
    auto left = static_cast<std::size_t>(end - p);
    if (prefaceLeft_ > 0) {
      std::size_t n = std::min(left, prefaceLeft_);
      prefaceLeft_ -= n;
      p += n;
      continue;
    }
    if (payloadLeft_ > 0) {
      auto n = static_cast<std::uint32_t>(std::min<std::size_t>(left, payloadLeft_));
      payloadLeft_ -= n;
      p += n;
      continue;
    }
    FrameHead h;
    bool inPlace = headHave_ == 0 && left >= head_.size();
    if (inPlace) {
      h = parse(p);
    } else {
      // Split across reads: what came so far is held here, not fed.
      if (!flush(p)) return false;
      std::size_t n = std::min(left, head_.size() - headHave_);
      std::copy(p, p + n, head_.begin() + static_cast<std::ptrdiff_t>(headHave_));
      headHave_ += n;
      p += n;
      from = p;
      if (headHave_ < head_.size()) break;
      h = parse(head_.data());
    }
    Verdict v = judge(h);
    if (v == Verdict::Stop) {
      if (inPlace) flush(p);
      headHave_ = 0;
      payloadLeft_ = 0;
      return false;
    }
    if (inPlace) {
      if (v == Verdict::Drop) {
        if (!flush(p)) return false;
        from = p + head_.size();
      }
      p += head_.size();
    } else if (v == Verdict::Pass && !feed(std::span<const std::uint8_t>(head_.data(), head_.size()))) {
      headHave_ = 0;
      return false;
    }
    headHave_ = 0;
    payloadLeft_ = v == Verdict::Drop ? 0 : h.length;
  }
  return flush(p);
}

/// The limits a client's frames are held to, judged on frame headers before
/// nghttp2 reads them.
class FrameGuard {
 public:
  using Clock = std::chrono::steady_clock;
  /// Frames in a row that move no request forward (PING, SETTINGS, PRIORITY,
  /// WINDOW_UPDATE, RST_STREAM, empty DATA, frames for streams that are gone,
  /// unknown types) before the connection is cut.
  static constexpr std::uint32_t kIdleFrames = 10000;
  /// RST_STREAM frames from the client, and streams refused for passing the
  /// stream limit: this many at once, then kResetRate a second.
  static constexpr double kResetBurst = 1000;
  static constexpr double kResetRate = 33;
  /// Ranges of stream ids the client skipped that are remembered.
  static constexpr std::size_t kGaps = 64;

  struct Judgement {
    FrameScan::Verdict verdict = FrameScan::Verdict::Pass;
    std::uint32_t code = 0;  // the GOAWAY's error code when Stop
    std::string_view why;
  };

  explicit FrameGuard(Clock::time_point now) : refilled_(now) {}

  /// Judges one frame; known(id) tells whether nghttp2 still holds stream id.
  template <typename Known>
  Judgement judge(const FrameHead& h, Clock::time_point now, Known&& known);
  /// An answer frame went out: the connection is doing work.
  void progress() { idle_ = 0; }
  /// Takes one reset token; false when none is left.
  bool takeReset(Clock::time_point now);

 private:
  bool skipped(std::int32_t id) const;

  std::uint32_t idle_ = 0;
  double tokens_ = kResetBurst;
  Clock::time_point refilled_;
  std::int32_t highest_ = -1;                                // the highest stream id a client HEADERS named
  std::vector<std::pair<std::int32_t, std::int32_t>> gaps_;  // skipped ids, first and last
  bool ackDropped_ = false;
};

template <typename Known>
FrameGuard::Judgement FrameGuard::judge(const FrameHead& h, Clock::time_point now, Known&& known) {
  using V = FrameScan::Verdict;
  constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kContinuation = 0x9;
  constexpr std::uint8_t kEndStream = 0x1, kAck = 0x1, kPadded = 0x8;
  constexpr std::uint32_t kProtocolError = 0x1, kEnhanceYourCalm = 0xb;
  enum class Counts { Idle, Neutral, Moves };
  Counts counts = Counts::Idle;
  switch (h.type) {
    case kData:
      // Data for a stream that is gone is dropped unread. Padding is at most
      // 255 bytes and its length byte: a longer padded frame carries data.
      if (((h.flags & kEndStream) || (h.length > 0 && (!(h.flags & kPadded) || h.length > 256))) && known(h.stream)) {
        counts = Counts::Moves;
      }
      break;
    case kHeaders:
      if (h.stream <= 0 || h.stream % 2 == 0) break;  // nghttp2 answers those
      if (h.stream > highest_) {
        if (h.stream > highest_ + 2) {
          if (gaps_.size() == kGaps) gaps_.erase(gaps_.begin());
          gaps_.emplace_back(highest_ + 2, h.stream - 2);
        }
        highest_ = h.stream;
        counts = Counts::Moves;  // a request
      } else if (known(h.stream)) {
        counts = Counts::Moves;  // trailers
      } else if (skipped(h.stream)) {
        // A stream id below one already used that was never opened: the
        // client cannot open it any more.
        return {V::Stop, kProtocolError, "stream id lower than a previous one"};
      }
      break;
    case kContinuation:
      // Part of the header block before it, which counted; nghttp2 bounds
      // how many follow one HEADERS.
      counts = Counts::Neutral;
      break;
    case kRstStream:
      if (!takeReset(now)) return {V::Stop, kEnhanceYourCalm, "too many streams reset"};
      break;
    case kSettings:
      // The acknowledgement of the server's SETTINGS is held back, so that
      // nghttp2 goes on treating a stream past the advertised limit as the
      // stream error it is (REFUSED_STREAM) rather than a connection error.
      if ((h.flags & kAck) && h.length == 0 && h.stream == 0 && !ackDropped_) {
        ackDropped_ = true;
        return {V::Drop, 0, {}};
      }
      break;
    default: break;
  }
  if (counts == Counts::Moves) {
    idle_ = 0;
  } else if (counts == Counts::Idle && ++idle_ > kIdleFrames) {
    return {V::Stop, kEnhanceYourCalm, "too many frames without progress"};
  }
  return {};
}

}  // namespace ostrel::http::detail
