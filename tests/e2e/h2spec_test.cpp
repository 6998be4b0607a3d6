// The HTTP/2 conformance suite (h2spec) over TLS against the daemon, on a
// route answered locally and on one that calls the core: every case must pass.
// The suite is a prebuilt binary found at OSTREL_H2SPEC (environment), else at
// the path the build was configured with; without it the test is skipped
// (exit status 77).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "harness.h"
#include "support/fake_core.h"

namespace ostrel::e2e {
namespace {

std::string h2specPath() {
  if (const char* p = std::getenv("OSTREL_H2SPEC"); p && *p) return p;
#ifdef OSTREL_H2SPEC_DEFAULT
  return OSTREL_H2SPEC_DEFAULT;
#else
  return {};
#endif
}

struct Outcome {
  int status = -1;
  std::string out;
};

Outcome run(const std::string& cmd) {
  Outcome o;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return o;
  std::array<char, 4096> buf;
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) o.out.append(buf.data(), n);
  int st = ::pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

class H2spec : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    core_ = std::make_unique<testing::FakeCore>();
    daemon_ = std::make_unique<Daemon>(daemonYaml(core_->url(), "h2spec-token", "core", kCapportOn));
  }
  static void TearDownTestSuite() {
    daemon_.reset();
    core_.reset();
  }
  static inline std::unique_ptr<testing::FakeCore> core_;
  static inline std::unique_ptr<Daemon> daemon_;
};

TEST_P(H2spec, EveryCasePasses) {
  ASSERT_TRUE(daemon_->started()) << daemon_->err();
  std::string cmd =
      "'" + h2specPath() + "' -t -k -h 127.0.0.1 -p " + std::to_string(daemon_->port()) + " -P " + GetParam();
  Outcome o = run(cmd);
  // The summary line: "146 tests, 146 passed, 0 skipped, 0 failed".
  int tests = -1, passed = -1, skipped = -1, failed = -1;
  for (std::size_t at = o.out.find(" tests, "); at != std::string::npos; at = o.out.find(" tests, ", at + 1)) {
    std::size_t line = o.out.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    if (std::sscanf(o.out.c_str() + line, "%d tests, %d passed, %d skipped, %d failed", &tests, &passed, &skipped,
                    &failed) == 4) {
      break;
    }
  }
  ASSERT_GE(tests, 0) << "no summary line:\n" << o.out;
  std::printf("[ figures  ] h2spec %s: %d tests, %d passed, %d skipped, %d failed\n", GetParam(), tests, passed,
              skipped, failed);
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(tests, 146) << o.out;
  EXPECT_EQ(passed, tests) << o.out;
  // Still serving after the suite's malformed frames.
  EXPECT_EQ(::kill(daemon_->pid(), 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Routes, H2spec, ::testing::Values("/health", "/capport/api"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           std::string name = i.param + 1;
                           return name.substr(0, name.find('/'));
                         });

}  // namespace
}  // namespace ostrel::e2e

int main(int argc, char** argv) {
  std::string path = ostrel::e2e::h2specPath();
  if (path.empty() || ::access(path.c_str(), X_OK) != 0) {
    std::printf("h2spec not found at '%s' (set OSTREL_H2SPEC to its path): skipped\n", path.c_str());
    return 77;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
