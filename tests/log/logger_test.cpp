/*
 * Checks the logger's JSON lines: field order, escaping, integer attributes, level names between
 * the named steps, the timestamp in the local zone, filtering by minimum level, and whole lines
 * written from many threads. A Logger takes a minimum level, a descriptor and a clock; the fixed
 * clock keeps every timestamp the same. The fixture saves and restores TZ around each test,
 * because the timestamp follows the process's zone and the tests change it.
 */
#include "log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::log {
namespace {

// 2024-05-01T08:00:00.25Z
timefmt::Time fixedClock() { return {1714550400, 250000000}; }

// TZ and tzset are process-wide, so without the restore in TearDown a zone set by one test, such
// as "XXX-2", would change the timestamps of every later test.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) {
      oldTZ_ = tz;
      hadTZ_ = true;
    }
    // With UTC the fixed clock's time ends in "Z", which LineFormat and the pipe tests expect.
    useZone("UTC0");
  }
  void TearDown() override {
    if (hadTZ_) {
      setenv("TZ", oldTZ_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // After TZ is restored, tzset makes the C library's zone follow it again.
    tzset();
  }
  // Setting TZ alone does not change the zone the time functions use until tzset rereads it.
  static void useZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::string oldTZ_;
  // Tells an unset TZ from an empty one, so TearDown unsets it rather than leaving it set to an
  // empty string.
  bool hadTZ_ = false;
};

TEST_F(LoggerTest, LineFormat) {
  // The test only calls format, which returns the line, so no descriptor is needed.
  Logger lg(Level::Info, -1, fixedClock);
  EXPECT_EQ(lg.format(Level::Info, "ostreld listening", {{"addr", "[::]:8443"}, {"version", "0.2.0"}}),
            R"({"time":"2024-05-01T08:00:00.25Z","level":"INFO","msg":"ostreld listening",)"
            R"("addr":"[::]:8443","version":"0.2.0"})");
  // Attributes keep the order given; integers are numbers; texts keep < > &.
  EXPECT_EQ(lg.format(Level::Info, "oss",
                      {{"verdict", "refused"},
                       {"status", 401},
                       {"dur_ms", std::int64_t{-7}},
                       {"path", "/v1/a?b=<c>&d"},
                       {"big", std::numeric_limits<std::int64_t>::min()}}),
            R"({"time":"2024-05-01T08:00:00.25Z","level":"INFO","msg":"oss","verdict":"refused",)"
            R"("status":401,"dur_ms":-7,"path":"/v1/a?b=<c>&d","big":-9223372036854775808})");
  // Quotes, controls and invalid UTF-8 in texts and keys.
  EXPECT_EQ(lg.format(Level::Error, "a\"b\\c\n\x01", {{"k\xff", "\xc3\xa9\xc3"}}),
            R"({"time":"2024-05-01T08:00:00.25Z","level":"ERROR","msg":"a\"b\\c\n\u0001",)"
            "\"k\\ufffd\":\"\xc3\xa9\\ufffd\"}");
}

TEST_F(LoggerTest, LevelNames) {
  Logger lg(Level::Debug, -1, fixedClock);
  struct Case {
    int level;
    const char* name;
  };
  // Named levels are four apart; a level between them is written as the nearest named level below
  // it plus the difference, e.g. 2 as INFO+2 and -1 as DEBUG+3 (-4 + 3). A level below DEBUG, such
  // as -6, takes a negative offset from DEBUG.
  const Case cases[] = {{-4, "DEBUG"}, {0, "INFO"},     {4, "WARN"},     {8, "ERROR"},
                        {2, "INFO+2"}, {-6, "DEBUG-2"}, {11, "ERROR+3"}, {-1, "DEBUG+3"}};
  for (const auto& c : cases) {
    std::string line = lg.format(static_cast<Level>(c.level), "m", {});
    EXPECT_NE(line.find(std::string("\"level\":\"") + c.name + "\""), std::string::npos) << line;
  }
}

TEST_F(LoggerTest, TimeInLocalZone) {
  // With zero nanoseconds the expected time has no fraction, unlike the ".25" of the fixed clock.
  Logger lg(Level::Info, -1, [] { return timefmt::Time{1714550400, 0}; });
  // In POSIX TZ the sign is inverted, so "XXX-2" is two hours east of UTC and the time prints two
  // hours later with "+02:00".
  useZone("XXX-2");
  EXPECT_EQ(lg.format(Level::Info, "m", {}), R"({"time":"2024-05-01T10:00:00+02:00","level":"INFO","msg":"m"})");
  // A zone with rules, in its summer offset at this instant, gives the same text; only the first
  // 35 characters, up to the closing quote of the time, are compared.
  useZone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(lg.format(Level::Info, "m", {}).substr(0, 35), R"({"time":"2024-05-01T10:00:00+02:00")");
}

// Blocks until read returns 0, which on a pipe happens only after every write end is closed, or
// until read fails.
std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST_F(LoggerTest, MinimumLevelFiltersWrites) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    // These few short lines fit in the pipe's buffer, so the logger can write them before anything
    // reads.
    Logger lg(Level::Warn, p[1], fixedClock);
    EXPECT_FALSE(lg.enabled(Level::Info));
    EXPECT_TRUE(lg.enabled(Level::Warn));
    lg.info("dropped");
    lg.log(Level::Debug, "dropped");
    lg.warn("w", {{"remote", "x"}});
    lg.error("e");
  }
  ::close(p[1]);
  // Each line ends in a newline; the Info and Debug lines are absent because they are below the
  // Warn minimum.
  EXPECT_EQ(readAll(p[0]),
            "{\"time\":\"2024-05-01T08:00:00.25Z\",\"level\":\"WARN\",\"msg\":\"w\",\"remote\":\"x\"}\n"
            "{\"time\":\"2024-05-01T08:00:00.25Z\",\"level\":\"ERROR\",\"msg\":\"e\"}\n");
  ::close(p[0]);
}

// Lines far longer than PIPE_BUF from many threads at once reach a pipe whole:
// every line read back is one of the lines written, complete.
TEST_F(LoggerTest, ConcurrentLongLinesNeverInterleave) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  constexpr int kThreads = 8;
  constexpr int kLines = 40;
  // 8 threads × 40 lines × about 20000 bytes is far more than a pipe holds, so the reader must
  // drain it while the writers run.
  constexpr std::size_t kLen = 20000;  // five times PIPE_BUF
  std::string collected;
  // Started before the writers, or they would block once the pipe filled.
  std::thread reader([&] { collected = readAll(p[0]); });
  {
    // The logger goes out of scope before p[1] is closed, so its writes are all done when the
    // reader sees end of input.
    Logger lg(Level::Info, p[1], fixedClock);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&lg, t] {
        std::string body(kLen, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) {
          lg.info("m", {{"t", t}, {"i", i}, {"body", body}});
        }
      });
    }
    for (auto& w : writers) {
      w.join();
    }
  }
  ::close(p[1]);
  reader.join();
  ::close(p[0]);

  // Marks each (thread, line) seen; with the count at the end this proves every line came exactly
  // once.
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
  std::size_t start = 0;
  int lines = 0;
  while (start < collected.size()) {
    std::size_t end = collected.find('\n', start);
    // Bytes after the last newline would be a line cut short.
    ASSERT_NE(end, std::string::npos) << "last line cut";
    std::string line = collected.substr(start, end - start);
    start = end + 1;
    ++lines;
    int t = -1, i = -1;
    // sscanf returns 2 only when the fixed prefix matches byte for byte up to the two integers.
    ASSERT_EQ(std::sscanf(line.c_str(), R"({"time":"2024-05-01T08:00:00.25Z","level":"INFO","msg":"m","t":%d,"i":%d,)",
                          &t, &i),
              2)
        << line.substr(0, 120);
    // Keeps t and i inside the grid before they index it.
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines);
    // Rebuilds the exact line; a byte from another thread would change the body's letter or its
    // length.
    std::string want = R"({"time":"2024-05-01T08:00:00.25Z","level":"INFO","msg":"m","t":)" + std::to_string(t) +
                       R"(,"i":)" + std::to_string(i) + R"(,"body":")" + std::string(kLen, static_cast<char>('a' + t)) +
                       "\"}";
    // Compared with == so that a failure reports only the thread and the size, not a 20000-byte
    // line.
    ASSERT_TRUE(line == want) << "torn line from thread " << t << ", " << line.size() << " bytes";
    EXPECT_FALSE(seen[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)]);
    seen[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)] = true;
  }
  // 8 × 40 = 320 lines.
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
}  // namespace ostrel::log
