// The built ostreld as a process: its command line, start-up failures and
// signals, with standard output and standard error kept apart.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ostrel::testing;
using namespace std::chrono_literals;

// The usage text expected on standard error: the program name is the full binary path, because
// start passes that path as argv[0], followed by the two flags and their help lines.
std::string usage() {
  return "Usage of " + binary() +
         ":\n  -config string\n    \tconfig file (default \"/etc/ostrel/config.yaml\")\n"
         "  -version\n    \tprint version and exit\n";
}

// Each test gets a fresh Workdir. SetUp stops the test before any fork when OSTREL_BIN_DIR is
// unset or the binary is absent, since execv would then fail and every case would only see status
// 127.
class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(binary().empty()) << "OSTREL_BIN_DIR is not set";
    ASSERT_TRUE(fs::exists(binary())) << binary();
  }
  Workdir dir;
};

// The version flag alone, with an explicit true value and a double dash, and mixed with -config in
// either order. The named file does not exist, so a clean exit 0 with only the version shows the
// config is never opened.
TEST_F(Process, VersionWithoutReadingTheConfig) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"-version"}, {"--version=true", "-config", "missing.yaml"}, {"-config=missing.yaml", "-version"}}) {
    Outcome o = dir.run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "0.2.0\n");
    EXPECT_EQ(o.err, "");
  }
}

// Every case must end with status 1, one "config: " line on standard error and nothing on standard
// output.
TEST_F(Process, ConfigFailuresExitOne) {
  dir.file("empty.yaml", "");
  dir.file("notimeout.yaml", kRequired + "request_timeout: 10\n");
  dir.file("dup.yaml", kRequired + "core_token: again\n");
  dir.file("workers.yaml", kRequired + "workers: -1\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-config", "missing.yaml"}, "config: open missing.yaml: no such file or directory\n"},
      // -version=false runs the daemon as usual.
      {{"-version=false", "-config=missing.yaml"}, "config: open missing.yaml: no such file or directory\n"},
      {{"-config", "empty.yaml"}, "config: missing required config: [portal_token core_url core_token]\n"},
      {{"-config", "notimeout.yaml"}, "config: request_timeout: time: missing unit in duration \"10\"\n"},
      {{"-config", "dup.yaml"}, "config: yaml: line 4: mapping key \"core_token\" already defined at line 3\n"},
      {{"-config", "workers.yaml"},
       "config: workers: -1 is not a count from 1 to 1024 (0 or absent: one per usable CPU)\n"},
  };
  for (const auto& c : cases) {
    Outcome o = dir.run(c.args);
    EXPECT_EQ(o.status, 1) << c.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(Process, CommandLineAnswers) {
  // -help before an undefined flag still answers with usage and status 0, so the later -bogus is
  // never reached.
  Outcome help = dir.run({"-help", "-bogus"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, usage());
  EXPECT_EQ(help.out, "");

  Outcome bad = dir.run({"-bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "flag provided but not defined: -bogus\n" + usage());
  EXPECT_EQ(bad.out, "");

  // -config as the last argument has no value to take, which counts as a usage error with status 2
  // like an unknown flag.
  Outcome noValue = dir.run({"-config"});
  EXPECT_EQ(noValue.status, 2);
  EXPECT_EQ(noValue.err, "flag needs an argument: -config\n" + usage());
}

// startReady returns only once SIGINT and SIGTERM are blocked or awaited, so neither signal can
// hit the default action. The second signal is the other one; it must not kill the process or
// alter its status 0.
TEST_F(Process, SignalEndsWithStatusZeroAndASecondChangesNothing) {
  dir.file("ok.yaml", servingConfig(dir));
  for (int first : {SIGINT, SIGTERM}) {
    pid_t pid = startReady(dir, {"-config", "ok.yaml"});
    ASSERT_GT(pid, 0);
    ::kill(pid, first);
    ::kill(pid, first == SIGINT ? SIGTERM : SIGINT);
    Outcome o = dir.wait(pid);
    EXPECT_EQ(o.signal, 0) << "killed by signal " << o.signal;
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(Process, RunFailuresExitOneWithListenPrefix) {
  // A port that is taken.
  Outcome o;
  {
    // The socket stays bound until the end of the block, and run waits for the daemon's exit
    // inside it, so the daemon's listen must fail on that port.
    TakenPort busy;
    dir.file("busy.yaml", servingConfig(dir, busy.addr()));
    o = dir.run({"-config", "busy.yaml"});
  }
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("listen: ", 0), 0u) << o.err;
  EXPECT_EQ(o.out, "");

  // A core URL that does not parse is reported after "listen:", not "config:".
  for (const char* url : {"http://a b/", "http://127.0.0.1:8x/"}) {
    SCOPED_TRACE(url);
    // The URL is single-quoted so the space and the bad port reach the daemon unchanged. No TLS
    // files are named; the expected "listen: core_url: " prefix shows the URL is rejected once the
    // daemon runs, not while the config loads.
    dir.file("badurl.yaml",
             std::string("portal_token: p\ncore_token: c\ncore_url: '") + url + "'\nlisten_addr: 127.0.0.1:0\n");
    o = dir.run({"-config", "badurl.yaml"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("listen: core_url: ", 0), 0u) << o.err;
    EXPECT_EQ(o.out, "");
  }
}

}  // namespace
