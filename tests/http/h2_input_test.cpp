// The HTTP/2 input path ahead of nghttp2: frame boundaries found in any
// chunking of the input, and the limits frames are judged by.
#include "http/h2_input.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace {

using ostrel::http::detail::FrameGuard;
using ostrel::http::detail::FrameHead;
using ostrel::http::detail::FrameScan;
using V = FrameScan::Verdict;
using namespace std::chrono_literals;

// HTTP/2 frame type codes; END_STREAM and ACK are the same bit, told apart only by frame type.
constexpr std::uint8_t kData = 0, kHeaders = 1, kRst = 3, kSettings = 4, kPing = 6, kContinuation = 9;
constexpr std::uint8_t kEndStream = 1, kAck = 1, kPadded = 8;
// HTTP/2 error codes the guard is expected to close with.
constexpr std::uint32_t kProtocolError = 1, kEnhanceYourCalm = 0xb;

// Builds an HTTP/2 frame: a 24-bit big-endian length, type, flags and a 32-bit big-endian stream
// id, then the payload; a 6-byte payload on stream 0 starts 0,0,6.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t id, const std::string& payload) {
  std::string f;
  auto n = static_cast<std::uint32_t>(payload.size());
  for (int s : {16, 8, 0}) f.push_back(static_cast<char>(n >> s));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int s : {24, 16, 8, 0}) f.push_back(static_cast<char>(id >> s));
  return f + payload;
}

// A view of n bytes of s from at; the caller keeps at + n within s, as the chunk loop does with
// min(chunk, size - at).
std::span<const std::uint8_t> bytes(const std::string& s, std::size_t at, std::size_t n) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()) + at, n};
}

// Whatever the reads look like, nghttp2 gets the input in order less the
// dropped frame, each frame is judged once, and a stop feeds nothing of the
// stopped frame or after it.
TEST(FrameScan, FramesFoundInAnyChunking) {
  // The 24-byte client preface goes to nghttp2 but is never judged as a frame, so it has no entry
  // in types.
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string settings = frame(kSettings, 0, 0, std::string(6, '\1'));
  const std::string ack = frame(kSettings, kAck, 0, "");
  const std::string ping = frame(kPing, 0, 0, std::string(8, 'p'));
  // Flags 5 are END_STREAM and END_HEADERS, checked field by field in the judge callback.
  const std::string headers = frame(kHeaders, 5, 1, std::string(20, 'h'));
  const std::string data = frame(kData, 0, 1, std::string(100, 'd'));
  // The input holds two empty SETTINGS ACKs; only the first is dropped, so the expected fed input
  // lacks it but keeps the second.
  const std::string input = preface + settings + ack + ping + headers + ack + data;
  // Every frame judged in order, the dropped ACK included.
  const std::vector<std::uint8_t> types = {kSettings, kSettings, kPing, kHeaders, kSettings, kData};

  for (bool stopAtHeaders : {false, true}) {
    // Chunk 1 splits every field, 9 and 10 sit around a frame head's size, and 23 to 25 end just
    // before, at and after the preface.
    for (std::size_t chunk : {1, 2, 7, 9, 10, 23, 24, 25, 64, 1000}) {
      SCOPED_TRACE(std::to_string(chunk) + (stopAtHeaders ? " stopping at HEADERS" : ""));
      FrameScan scan;
      std::string fed;
      std::vector<std::uint8_t> judged;
      bool dropped = false, going = true;
      // walk returns false once a frame is stopped, which ends the feeding.
      for (std::size_t at = 0; going && at < input.size(); at += chunk) {
        going = scan.walk(
            bytes(input, at, std::min(chunk, input.size() - at)),
            [&](const FrameHead& h) {
              judged.push_back(h.type);
              if (h.type == kHeaders) {
                EXPECT_EQ(h.length, 20u);
                EXPECT_EQ(h.flags, 5);
                EXPECT_EQ(h.stream, 1);
                if (stopAtHeaders) return V::Stop;
              }
              // The dropped flag limits Drop to the first ACK, whichever chunk brings the second
              // one.
              if (h.type == kSettings && (h.flags & kAck) && !dropped) {
                dropped = true;
                return V::Drop;
              }
              return V::Pass;
            },
            [&](std::span<const std::uint8_t> b) {
              fed.append(reinterpret_cast<const char*>(b.data()), b.size());
              // True lets the scan go on feeding.
              return true;
            });
      }
      if (stopAtHeaders) {
        EXPECT_FALSE(going);
        // Stopped at HEADERS: the dropped ACK is gone and nothing from HEADERS on is fed.
        EXPECT_EQ(fed, preface + settings + ping);
        EXPECT_EQ(judged, std::vector<std::uint8_t>(types.begin(), types.begin() + 4));
      } else {
        EXPECT_TRUE(going);
        EXPECT_EQ(fed, preface + settings + ping + headers + ack + data);
        EXPECT_EQ(judged, types);
      }
    }
  }
}

// Brace order follows FrameHead's fields: length, type, flags, stream.
FrameHead head(std::uint8_t type, std::int32_t stream, std::uint32_t length = 0, std::uint8_t flags = 0) {
  return {length, type, flags, stream};
}

// Each row is a run of frames, some repeated, judged with the clock moving
// on by `step` a frame; the row says which frame (if any) ends the connection
// and with what code.
TEST(FrameGuard, FramesAreJudged) {
  // One frame head judged times times in a row.
  struct Run {
    FrameHead h;
    int times = 1;
    bool answer = false;  // an answer frame goes out after each
  };
  struct Row {
    const char* name;
    std::vector<Run> runs;
    // Counted from 0 over all runs of the row, so the first row's idle + 1 PINGs stop at index
    // idle, the last one.
    long stopAt;  // index of the frame stopped; -1: none
    std::uint32_t code = 0;
    std::chrono::milliseconds step{0};
    // Answers the guard's question of whether a stream id is still open.
    std::set<std::int32_t> known = {};  // streams nghttp2 still holds
  };
  // Rows are sized from the guard's own limits, so they follow any change to them.
  const long idle = FrameGuard::kIdleFrames;
  const long burst = static_cast<long>(FrameGuard::kResetBurst);
  const std::vector<Row> rows = {
      {"PING past the idle bound", {{head(kPing, 0, 8), static_cast<int>(idle + 1)}}, idle, kEnhanceYourCalm},
      {"SETTINGS past the idle bound", {{head(kSettings, 0, 6), static_cast<int>(idle + 1)}}, idle, kEnhanceYourCalm},
      {"empty DATA past the idle bound", {{head(kData, 1), static_cast<int>(idle + 1)}}, idle, kEnhanceYourCalm},
      {"padding-only DATA counts as empty",
       {{head(kData, 1, 256, kPadded), static_cast<int>(idle + 1)}},
       idle,
       kEnhanceYourCalm},
      {"DATA that must carry bytes is progress",
       {{head(kPing, 0, 8), static_cast<int>(idle)}, {head(kData, 1, 257, kPadded)}, {head(kPing, 0, 8), 100}},
       -1,
       0,
       0ms,
       {1}},
      {"END_STREAM is progress",
       {{head(kPing, 0, 8), static_cast<int>(idle)}, {head(kData, 1, 0, kEndStream)}, {head(kPing, 0, 8), 100}},
       -1,
       0,
       0ms,
       {1}},
      {"DATA for a stream that is gone is not",
       {{head(kPing, 0, 8), static_cast<int>(idle)}, {head(kData, 1, 100)}},
       idle,
       kEnhanceYourCalm},
      {"HEADERS for a stream that is gone is not",
       {{head(kHeaders, 1, 10)}, {head(kHeaders, 3, 10)}, {head(kHeaders, 1, 10), static_cast<int>(idle + 1)}},
       idle + 2,
       kEnhanceYourCalm},
      {"CONTINUATION neither counts nor resets",
       {{head(kPing, 0, 8), static_cast<int>(idle)}, {head(kContinuation, 1, 10), 5}, {head(kPing, 0, 8)}},
       idle + 5,
       kEnhanceYourCalm},
      {"a request resets the count",
       {{head(kPing, 0, 8), static_cast<int>(idle)},
        {head(kHeaders, 1, 10)},
        {head(kPing, 0, 8), static_cast<int>(idle)}},
       -1},
      {"an answer sent resets the count",
       {{head(kPing, 0, 8), static_cast<int>(idle), true}, {head(kPing, 0, 8), static_cast<int>(idle)}},
       -1},
      {"resets past the burst", {{head(kRst, 1, 4), static_cast<int>(burst + 1)}}, burst, kEnhanceYourCalm},
      {"resets at the refill rate", {{head(kRst, 1, 4), static_cast<int>(burst + 100)}}, -1, 0, 31ms},
      // 0.66 tokens back a frame, one taken: the burst lasts 2939 frames.
      {"resets past the refill rate", {{head(kRst, 1, 4), 4000}}, 2939, kEnhanceYourCalm, 20ms},
      {"HEADERS on a skipped stream id", {{head(kHeaders, 5, 10)}, {head(kHeaders, 3, 10)}}, 1, kProtocolError},
      {"HEADERS on the first skipped id",
       {{head(kHeaders, 3, 10)}, {head(kHeaders, 9, 10)}, {head(kHeaders, 1, 10)}},
       2,
       kProtocolError},
      {"HEADERS again on an open stream (trailers)",
       {{head(kHeaders, 1, 10)}, {head(kHeaders, 3, 10)}, {head(kHeaders, 1, 10, kEndStream)}},
       -1,
       0,
       0ms,
       {1}},
      {"HEADERS again on a closed stream (left to nghttp2)",
       {{head(kHeaders, 1, 10)}, {head(kHeaders, 3, 10)}, {head(kHeaders, 1, 10)}},
       -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts a fresh guard; now moves by step before every frame, so no real time passes.
    auto now = FrameGuard::Clock::now();
    FrameGuard g(now);
    long index = 0, stopped = -1;
    // Only read when the row expects a stop.
    FrameGuard::Judgement stop;
    for (const Run& run : row.runs) {
      // Nothing is judged after the first Stop, so index is the count of frames judged.
      for (int i = 0; i < run.times && stopped < 0; ++i, ++index) {
        now += row.step;
        auto j = g.judge(run.h, now, [&](std::int32_t id) { return row.known.count(id) > 0; });
        // None of these rows holds a first empty SETTINGS ACK, the only frame shown to be dropped.
        EXPECT_NE(j.verdict, V::Drop);
        if (j.verdict == V::Stop) {
          stopped = index;
          stop = j;
        }
        // An answer written clears the idle count, as in the row of answers.
        if (run.answer) g.progress();
      }
    }
    EXPECT_EQ(stopped, row.stopAt);
    if (row.stopAt >= 0) {
      EXPECT_EQ(stop.code, row.code);
      // A stop always carries a reason to report.
      EXPECT_FALSE(stop.why.empty());
    }
  }
}

// The client's first SETTINGS acknowledgement is held back; any later one,
// and one that is malformed, goes on to nghttp2.
TEST(FrameGuard, FirstSettingsAckIsHeldBack) {
  FrameGuard g(FrameGuard::Clock::now());
  auto judge = [&](FrameHead h) {
    // No stream is known, which SETTINGS frames on stream 0 do not need.
    return g.judge(h, FrameGuard::Clock::now(), [](std::int32_t) { return false; }).verdict;
  };
  EXPECT_EQ(judge(head(kSettings, 0, 6)), V::Pass);
  EXPECT_EQ(judge(head(kSettings, 0, 6, kAck)), V::Pass);  // with a payload: nghttp2's FRAME_SIZE_ERROR
  EXPECT_EQ(judge(head(kSettings, 0, 0, kAck)), V::Drop);
  EXPECT_EQ(judge(head(kSettings, 0, 0, kAck)), V::Pass);
}

}  // namespace
