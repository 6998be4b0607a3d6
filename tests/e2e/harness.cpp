/*
 * Each Daemon runs the real ostreld binary as a child process, with its config and captured output
 * kept in a fresh scratch folder, and send talks to it over HTTPS through libcurl. The constructor
 * writes the config, forks and execs the binary, then polls standard output for the listening line
 * to learn the address and port. logLines and waitForLog reread the stdout file on every call, so
 * they see everything logged so far. stop and wait reap the child. The destructor kills any child
 * still running, fails the test if standard error holds a sanitizer report, and removes the
 * folder. send uses a fresh curl handle for each Call.
 */
#include "harness.h"

#include "support/curl_io.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace ostrel::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened streams nothing, so the result is an empty string rather than an
// exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// mkdtemp replaces the six X's in place, so the template must be a writable buffer. On failure the
// result is an empty path.
fs::path scratch(const char* prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  char* d = ::mkdtemp(tmpl.data());
  return d ? fs::path(d) : fs::path();
}

// Without OSTREL_BIN_DIR the bare name is passed to execl, which does no PATH search, so it is
// resolved against the working directory.
std::string binary() {
  const char* dir = std::getenv("OSTREL_BIN_DIR");
  return dir ? std::string(dir) + "/cmd/ostreld/ostreld" : std::string("ostreld");
}

}  // namespace

const Cert& devCert() {
  static Cert c = [] {
    fs::path d = scratch("ostrel-e2e-cert-");
    Cert out{(d / "cert.pem").string(), (d / "key.pem").string()};
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1 -keyout " +
        out.key + " -out " + out.cert + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      out = {};
    }
    return out;
  }();
  return c;
}

Daemon::Daemon(const std::string& yaml, bool wait) {
  dir_ = scratch("ostrel-e2e-");
  std::string conf = yaml;
  // A config that names its own tls_cert is left untouched. Otherwise the dev certificate and key
  // are appended.
  if (conf.find("tls_cert:") == std::string::npos) {
    conf += "\ntls_cert: " + devCert().cert + "\ntls_key: " + devCert().key + "\n";
  }
  std::ofstream(dir_ / "config.yaml") << conf;
  std::string bin = binary();
  std::string cfg = (dir_ / "config.yaml").string();
  std::string out = (dir_ / "stdout").string(), err = (dir_ / "stderr").string();
  pid_ = ::fork();
  // In the child, stdout and stderr go to the scratch files before exec. _exit(127) on exec
  // failure skips the parent's atexit handlers and gtest state that the forked copy shares.
  if (pid_ == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execl(bin.c_str(), bin.c_str(), "-config", cfg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // With wait false, addr_ is never set, so started() stays false and port() is 0.
  if (!wait) {
    return;
  }
  auto line = waitForLog("\"msg\":\"ostreld listening\"", 10s);
  if (!line) {
    return;
  }
  auto at = line->find("\"addr\":\"");
  if (at == std::string::npos) {
    return;
  }
  auto start = at + 8, end = line->find('"', start);
  addr_ = line->substr(start, end - start);
  port_ = std::atoi(addr_.substr(addr_.rfind(':') + 1).c_str());
}

Daemon::~Daemon() {
  if (pid_ > 0) {
    stop(SIGKILL, 5s);
  }
  // A sanitizer's report would leave with the scratch folder: it fails the test here.
  std::string e = err();
  if (e.find("Sanitizer:") != std::string::npos || e.find("runtime error:") != std::string::npos) {
    ADD_FAILURE() << "ostreld's standard error:\n" << e;
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string Daemon::base(const std::string& host) const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "https://" + h + ":" + std::to_string(port_);
}

int Daemon::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) {
    return -1;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  int st = 0;
  // Polls every 5 ms. A timeout returns -2 and leaves pid_ set so that stop can still kill the
  // child. A death by signal returns -1.
  while (::waitpid(pid_, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      return -2;
    }
    std::this_thread::sleep_for(5ms);
  }
  pid_ = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int Daemon::stop(int sig, std::chrono::milliseconds limit) {
  if (pid_ <= 0) {
    return -1;
  }
  ::kill(pid_, sig);
  int rc = wait(limit);
  // On timeout the child is killed and reaped with a blocking waitpid, so no zombie is left
  // behind.
  if (rc == -2) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }
  return rc;
}

std::string Daemon::out() const { return slurp(dir_ / "stdout"); }
std::string Daemon::err() const { return slurp(dir_ / "stderr"); }

std::vector<std::string> Daemon::logLines() const {
  std::vector<std::string> lines;
  std::istringstream in(out());
  for (std::string l; std::getline(in, l);) {
    // Only lines starting with { are kept, so any non-JSON output is dropped.
    if (!l.empty() && l.front() == '{') {
      lines.push_back(l);
    }
  }
  return lines;
}

std::optional<std::string> Daemon::waitForLog(const std::string& needle, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The do-while checks the log at least once, even with a zero limit.
  do {
    for (const auto& l : logLines()) {
      if (l.find(needle) != std::string::npos) {
        return l;
      }
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

const char* name(Proto p) { return p == Proto::H1 ? "h1" : "h2"; }

using testing::curlio::collectBody;
using testing::curlio::collectHeader;
using testing::curlio::setRequest;
using testing::curlio::Upload;

Reply send(const Call& c) {
  Reply r;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, c.url.c_str());
  // PATH_AS_IS keeps paths such as //health unnormalised, so the routing table's odd forms reach
  // the daemon as written. Peer and host checks are off for the self-signed certificate. NOSIGNAL
  // keeps curl's timeouts from using signals.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, c.proto == Proto::H2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  Upload up;
  curl_slist* hs = setRequest(h, {c.method, c.headers, c.body, c.chunked, c.proto == Proto::H2}, up);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    r.error = curl_easy_strerror(rc);
  }
  // Status and port are read even after a transport failure, in which case the status may stay 0.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(h, CURLINFO_LOCAL_PORT, &r.localPort);
  long v = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &v);
  // A reply negotiated over HTTP/2 records "2". Any version other than 2 or 1.1 records "?".
  r.httpVersion = v == CURL_HTTP_VERSION_2_0 ? "2" : v == CURL_HTTP_VERSION_1_1 ? "1.1" : "?";
  curl_slist_free_all(hs);
  curl_easy_cleanup(h);
  return r;
}

}  // namespace ostrel::e2e
