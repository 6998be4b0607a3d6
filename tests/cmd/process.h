// Running the built ostreld as a child process: a scratch working folder, its
// standard output and error in files, waiting for readiness and for the exit.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string binary() {
  const char* dir = std::getenv("OSTREL_BIN_DIR");
  return dir ? std::string(dir) + "/cmd/ostreld/ostreld" : std::string();
}

inline std::string slurp(const fs::path& p) {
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
    std::string tmpl = (fs::temp_directory_path() / "ostreld-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~Workdir() { fs::remove_all(path_); }
  fs::path file(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name) << content;
    return path_ / name;
  }
  const fs::path& path() const { return path_; }

  // Starts the binary with args in this directory; env entries ("NAME=value")
  // are added to the inherited environment.
  pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const {
    std::string bin = binary();
    // No earlier run's output may pass for this one's.
    fs::remove(path_ / "stdout.txt");
    fs::remove(path_ / "stderr.txt");
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(path_.c_str()) != 0) {
        ::_exit(127);
      }
      int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      for (const auto& e : env) {
        ::putenv(const_cast<char*>(e.c_str()));
      }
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

  // Waits up to 10 s for a line of standard output containing needle.
  std::optional<std::string> waitForLine(const std::string& needle) const {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      std::istringstream out(slurp(path_ / "stdout.txt"));
      std::string line;
      while (std::getline(out, line)) {
        if (line.find(needle) != std::string::npos) {
          return line;
        }
      }
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

 private:
  fs::path path_;
};

inline const std::string kRequired = "portal_token: p\ncore_url: https://core.invalid/\ncore_token: c\n";

// Whether pid waits for SIGINT and SIGTERM: both blocked, or the process
// sitting in sigwait (which unblocks them while it waits).
inline bool waitsForStopSignals(pid_t pid) {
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
inline std::string servingConfig(const Workdir& dir, const std::string& listen = "127.0.0.1:0") {
  std::string cmd = "cd '" + dir.path().string() +
                    "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                    " -subj /CN=localhost -keyout key.pem -out cert.pem >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "openssl req failed";
  return kRequired + "listen_addr: " + listen + "\ntls_cert: cert.pem\ntls_key: key.pem\n";
}

// Starts the daemon and waits until it waits for its stop signal; 0 when it
// never gets there (it is then killed).
inline pid_t startReady(const Workdir& dir, const std::vector<std::string>& args) {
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

// A loopback port held by a listening socket for as long as the object lives.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  ~TakenPort() { ::close(fd_); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  const std::string& addr() const { return addr_; }

 private:
  int fd_ = -1;
  std::string addr_;
};

}  // namespace ostrel::testing
