// The built ostreld as a process: its command line, start-up failures and
// signals, with standard output and standard error kept apart.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string binary() {
  const char* dir = std::getenv("OSTREL_BIN_DIR");
  return dir ? std::string(dir) + "/cmd/ostreld/ostreld" : std::string();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Outcome {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  int signal = 0;
  std::string out, err;
};

// A scratch working directory with the process's output files.
class Workdir {
 public:
  Workdir() {
    char tmpl[] = "/tmp/ostreld-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~Workdir() { fs::remove_all(path_); }
  fs::path file(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name) << content;
    return path_ / name;
  }
  const fs::path& path() const { return path_; }

  // Starts the binary with args in this directory.
  pid_t start(const std::vector<std::string>& args) const {
    std::string bin = binary();
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(path_.c_str()) != 0) {
        ::_exit(127);
      }
      int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> argv{bin.data()};
      for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
      }
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    return pid;
  }

  // Waits up to 10 s for pid, killing it after that.
  Outcome wait(pid_t pid) const {
    Outcome o;
    int st = 0;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (::waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        ADD_FAILURE() << "process did not end";
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    if (WIFEXITED(st)) {
      o.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
      o.signal = WTERMSIG(st);
    }
    o.out = slurp(path_ / "stdout.txt");
    o.err = slurp(path_ / "stderr.txt");
    return o;
  }

  Outcome run(const std::vector<std::string>& args) const { return wait(start(args)); }

 private:
  fs::path path_;
};

const std::string kRequired = "portal_token: p\ncore_url: https://core.invalid/\ncore_token: c\n";

std::string usage() {
  return "Usage of " + binary() +
         ":\n  -config string\n    \tconfig file (default \"/etc/ostrel/config.yaml\")\n"
         "  -version\n    \tprint version and exit\n";
}

class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(binary().empty()) << "OSTREL_BIN_DIR is not set";
    ASSERT_TRUE(fs::exists(binary())) << binary();
  }
  Workdir dir;
};

TEST_F(Process, VersionWithoutReadingTheConfig) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"-version"}, {"--version=true", "-config", "missing.yaml"}, {"-config=missing.yaml", "-version"}}) {
    Outcome o = dir.run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "0.2.0\n");
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(Process, ConfigFailuresExitOne) {
  dir.file("empty.yaml", "");
  dir.file("notimeout.yaml", kRequired + "request_timeout: 10\n");
  dir.file("dup.yaml", kRequired + "core_token: again\n");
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
  };
  for (const auto& c : cases) {
    Outcome o = dir.run(c.args);
    EXPECT_EQ(o.status, 1) << c.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(Process, CommandLineAnswers) {
  Outcome help = dir.run({"-help", "-bogus"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, usage());
  EXPECT_EQ(help.out, "");

  Outcome bad = dir.run({"-bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "flag provided but not defined: -bogus\n" + usage());
  EXPECT_EQ(bad.out, "");

  Outcome noValue = dir.run({"-config"});
  EXPECT_EQ(noValue.status, 2);
  EXPECT_EQ(noValue.err, "flag needs an argument: -config\n" + usage());
}

// Whether pid waits for SIGINT and SIGTERM: both blocked, or the process
// sitting in sigwait (which unblocks them while it waits).
bool waitsForStopSignals(pid_t pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream wchan(proc + "/wchan");
  std::string where;
  std::getline(wchan, where);
  if (where.rfind("do_sigtimedwait", 0) == 0) {
    return true;
  }
  std::ifstream status(proc + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0) {
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      unsigned long long want = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
      return (mask & want) == want;
    }
  }
  return false;
}

// A configuration that can really serve: loopback, a port of the system's
// choice and a throw-away certificate.
std::string servingConfig(const Workdir& dir, const std::string& listen = "127.0.0.1:0") {
  std::string cmd = "cd '" + dir.path().string() +
                    "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                    " -subj /CN=localhost -keyout key.pem -out cert.pem >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "openssl req failed";
  return kRequired + "listen_addr: " + listen + "\ntls_cert: cert.pem\ntls_key: key.pem\n";
}

// Starts the daemon and waits until it waits for its stop signal; 0 when it
// never gets there (it is then killed).
pid_t startReady(const Workdir& dir, const std::vector<std::string>& args) {
  pid_t pid = dir.start(args);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!waitsForStopSignals(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  if (!waitsForStopSignals(pid)) {
    ::kill(pid, SIGKILL);
    dir.wait(pid);
    ADD_FAILURE() << "the daemon never got ready for signals";
    return 0;
  }
  return pid;
}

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
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  dir.file("busy.yaml", servingConfig(dir, "127.0.0.1:" + std::to_string(ntohs(sa.sin_port))));
  Outcome o = dir.run({"-config", "busy.yaml"});
  ::close(busy);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("listen: ", 0), 0u) << o.err;
  EXPECT_EQ(o.out, "");

  // A core URL that does not parse is reported after "listen:", not "config:".
  for (const char* url : {"http://a b/", "http://127.0.0.1:8x/"}) {
    SCOPED_TRACE(url);
    dir.file("badurl.yaml", std::string("portal_token: p\ncore_token: c\ncore_url: '") + url +
                                "'\nlisten_addr: 127.0.0.1:0\n");
    o = dir.run({"-config", "badurl.yaml"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("listen: core_url: ", 0), 0u) << o.err;
    EXPECT_EQ(o.out, "");
  }
}

}  // namespace
