// End-to-end harness: the real ostreld binary started against the scripted
// fake core, spoken to over HTTPS with libcurl (HTTP/1.1 or HTTP/2 by ALPN).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::e2e {

/// A self-signed certificate and key for localhost, made once per test binary.
struct Cert {
  std::string cert, key;
};
const Cert& devCert();

/// A configuration listening on 127.0.0.1 at a port the system picks, in front
/// of the core at coreURL, followed by the extra lines.
inline std::string daemonYaml(const std::string& coreURL, const std::string& portalToken, const std::string& coreToken,
                              const std::string& extra = {}) {
  return "listen_addr: \"127.0.0.1:0\"\nportal_token: " + portalToken + "\ncore_url: " + coreURL +
         "\ncore_token: " + coreToken + "\n" + extra;
}

/// The extra lines that turn the captive-portal endpoint on.
inline constexpr const char* kCapportOn =
    "capport_enabled: true\n"
    "capport_portal_url: https://portal.example/\n";

/// One running daemon. Its standard output and error go to files in a scratch
/// folder; the start-up line tells the port.
class Daemon {
 public:
  /// Starts ostreld with the given YAML (tls_cert/tls_key are added unless the
  /// YAML names them). Waits for the start-up line unless wait is false.
  explicit Daemon(const std::string& yaml, bool wait = true);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool started() const { return !addr_.empty(); }
  const std::string& addr() const { return addr_; }  // "127.0.0.1:PORT"
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string base(const std::string& host = "127.0.0.1") const;

  /// Sends sig and waits up to `limit` for the exit; returns the exit status,
  /// or -1 when it did not exit normally in time (it is then killed).
  int stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(10));
  /// Waits for an exit without sending anything.
  int wait(std::chrono::milliseconds limit);

  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far
  /// The JSON log lines so far, one per element.
  std::vector<std::string> logLines() const;
  /// Waits until a log line containing `needle` shows up.
  std::optional<std::string> waitForLog(const std::string& needle,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string addr_;
};

enum class Proto { H1, H2 };
const char* name(Proto p);

struct Reply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string httpVersion;                     // "1.1" or "2"
  long localPort = 0;
  std::string error;  // curl's error text, when it failed
};

struct Call {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;    // "Name: value"
  std::optional<std::string> body;     // sent with Content-Length
  std::optional<std::string> chunked;  // sent without a declared length
  Proto proto = Proto::H2;
};

Reply send(const Call& c);

}  // namespace ostrel::e2e
