// What operators rely on: readiness reports to a service manager, certificate
// rotation on SIGHUP, and the metrics listener beside the HTTPS one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>

#include "base/cpus.h"
#include "loop/hooks.h"
#include "process.h"

namespace {

using namespace ostrel::testing;
using namespace std::chrono_literals;

// The port of the "addr" attribute of a log line.
int portOf(const std::optional<std::string>& line) {
  if (!line) return 0;
  auto at = line->find("\"addr\":\"");
  auto end = line->find('"', at + 8);
  auto colon = line->rfind(':', end);
  return std::stoi(line->substr(colon + 1, end - colon - 1));
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Whether an HTTP/1.1 answer in `got` is complete (headers and Content-Length).
bool answerComplete(const std::string& got) {
  auto end = got.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  auto cl = got.find("Content-Length: ");
  if (cl == std::string::npos || cl > end) return true;
  return got.size() >= end + 4 + std::stoul(got.substr(cl + 16));
}

// One plain HTTP/1.1 exchange; the whole answer as received.
std::string plainGet(int port, const std::string& target) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string got;
  char buf[4096];
  ssize_t n;
  while (!answerComplete(got) && (n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return got;
}

// A TLS client connection speaking HTTP/1.1, made with OpenSSL so that the
// peer's certificate can be read.
class TlsConn {
 public:
  TlsConn(int port, int version) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, version);
    SSL_CTX_set_max_proto_version(ctx_, version);
    SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>("\x08http/1.1"), 9);
    fd_ = connectTo(port);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
  }
  ~TlsConn() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

  // The common name of the certificate the server presented.
  std::string peerName() const {
    X509* cert = SSL_get0_peer_certificate(ssl_);
    if (cert == nullptr) return "";
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    return cn;
  }

  std::string get(const std::string& target) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (SSL_write(ssl_, req.data(), static_cast<int>(req.size())) <= 0) return "";
    std::string got;
    char buf[4096];
    int n;
    while (!answerComplete(got) && (n = SSL_read(ssl_, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};

// The inodes of the listening TCP sockets in /proc/<pid>/net/tcp{,6}.
std::set<std::string> listeningInodes(pid_t pid) {
  std::set<std::string> inodes;
  for (const char* table : {"tcp", "tcp6"}) {
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/net/" + table));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state == "0A") inodes.insert(inode);
    }
  }
  return inodes;
}

// How many listening TCP sockets the process holds.
int listeningSockets(pid_t pid) {
  std::set<std::string> listening = listeningInodes(pid);
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0 && listening.count(target.substr(8, target.size() - 9))) ++n;
  }
  return n;
}

class Operate : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::exists(binary())) << binary(); }

  // Ends the daemon with SIGTERM and expects a clean exit.
  void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    Outcome o = dir.wait(pid);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.signal, 0);
  }

  Workdir dir;
};

TEST_F(Operate, ReadyAfterTheStartUpLineAndStoppingOnSigterm) {
  // The service manager's end: a datagram socket this test owns.
  std::string sockPath = (dir.path() / "notify.sock").string();
  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  ASSERT_LT(sockPath.size(), sizeof sa.sun_path);
  std::strcpy(sa.sun_path, sockPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  timeval tv{10, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto receive = [sock] {
    char buf[512];
    ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("(nothing)");
  };

  dir.file("ok.yaml", servingConfig(dir));
  pid_t pid = dir.start({"-config", "ok.yaml"}, {"NOTIFY_SOCKET=" + sockPath});
  EXPECT_EQ(receive(), "READY=1");
  // Ready means listening: the start-up line is out and the port answers.
  std::string out = slurp(dir.path() / "stdout.txt");
  EXPECT_NE(out.find("\"msg\":\"ostreld listening\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"msg\":\"event loop\",\"loop_hooks\":\"" + std::string(ostrel::loop::hooks()) + "\"}"),
            std::string::npos)
      << out;
  int fd = connectTo(portOf(dir.waitForLine("ostreld listening")));
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);

  ::kill(pid, SIGTERM);
  EXPECT_EQ(receive(), "STOPPING=1");
  Outcome o = dir.wait(pid);
  EXPECT_EQ(o.status, 0);
  ::close(sock);
}

TEST_F(Operate, MetricsListenerOnlyWhenAskedFor) {
  dir.file("plain.yaml", servingConfig(dir));
  pid_t pid = dir.start({"-config", "plain.yaml"});
  ASSERT_TRUE(dir.waitForLine("ostreld listening"));
  EXPECT_EQ(listeningSockets(pid), 1);
  stop(pid);
  EXPECT_EQ(slurp(dir.path() / "stdout.txt").find("metrics listening"), std::string::npos);

  dir.file("metrics.yaml", servingConfig(dir) + "metrics_listen: 127.0.0.1:0\n");
  pid = dir.start({"-config", "metrics.yaml"});
  int north = portOf(dir.waitForLine("ostreld listening"));
  int port = portOf(dir.waitForLine("metrics listening"));
  ASSERT_GT(port, 0);
  EXPECT_EQ(listeningSockets(pid), 2);

  std::string scrape = plainGet(port, "/metrics");
  EXPECT_EQ(scrape.rfind("HTTP/1.1 200 ", 0), 0u) << scrape;
  EXPECT_NE(scrape.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos) << scrape;
  const std::string buildInfo =
      "\nostreld_build_info{version=\"0.2.0\",loop_hooks=\"" + std::string(ostrel::loop::hooks()) + "\"} 1\n";
  EXPECT_NE(scrape.find(buildInfo), std::string::npos) << scrape;
  EXPECT_NE(scrape.find("\nprocess_open_fds "), std::string::npos);
  for (const char* other : {"/", "/metrics/", "/health", "/v1/lookup/public-endpoint"}) {
    EXPECT_EQ(plainGet(port, other).rfind("HTTP/1.1 404 ", 0), 0u) << other;
  }
  // The north listener never serves the scrape.
  TlsConn c(north, TLS1_3_VERSION);
  ASSERT_TRUE(c.ok());
  std::string answer = c.get("/metrics");
  EXPECT_EQ(answer.rfind("HTTP/1.1 404 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("{\"error\":\"not found\"}\n"), std::string::npos) << answer;
  stop(pid);
}

TEST_F(Operate, UnusableMetricsListenFailsStartUp) {
  TakenPort busy;
  const std::string& taken = busy.addr();

  struct Case {
    std::string addr;
    std::string errPrefix;
  };
  const Case cases[] = {
      {"no-port", "listen: listen tcp no-port: missing port in address\n"},
      {"127.0.0.1:http", "listen: listen tcp 127.0.0.1:http: unknown port\n"},
      {taken, "listen: listen tcp " + taken + ": bind: "},
  };
  const std::string base = servingConfig(dir);
  for (const auto& c : cases) {
    dir.file("bad.yaml", base + "metrics_listen: '" + c.addr + "'\n");
    Outcome o = dir.run({"-config", "bad.yaml"});
    EXPECT_EQ(o.status, 1) << c.addr;
    EXPECT_EQ(o.err.rfind(c.errPrefix, 0), 0u) << o.err;
    EXPECT_EQ(o.out, "") << c.addr;
  }
}

// Makes a self-signed pair for the common name cn; keyArgs picks the key type.
void makePair(const Workdir& dir, const std::string& cn, const std::string& keyArgs) {
  std::string cmd = "cd '" + dir.path().string() + "' && openssl req -x509 " + keyArgs +
                    " -nodes -days 2 -subj /CN=" + cn + " -keyout " + cn + ".key -out " + cn + ".crt >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Puts the files in service the way operators should: renamed into place.
void install(const Workdir& dir, const std::string& certFrom, const std::string& keyFrom) {
  fs::copy_file(dir.path() / certFrom, dir.path() / "next.crt", fs::copy_options::overwrite_existing);
  fs::copy_file(dir.path() / keyFrom, dir.path() / "next.key", fs::copy_options::overwrite_existing);
  fs::rename(dir.path() / "next.crt", dir.path() / "tls.crt");
  fs::rename(dir.path() / "next.key", dir.path() / "tls.key");
}

// How many lines of standard output contain needle, waiting up to 10 s for at
// least `want`.
int countLines(const Workdir& dir, const std::string& needle, int want) {
  int n = 0;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    std::istringstream out(slurp(dir.path() / "stdout.txt"));
    std::string line;
    n = 0;
    while (std::getline(out, line)) n += line.find(needle) != std::string::npos;
    if (n >= want) break;
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return n;
}

TEST_F(Operate, SighupRotatesTheCertificateForNewConnections) {
  // An EC pair first, then an RSA one: the old key type must not stay selectable.
  makePair(dir, "first", "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
  makePair(dir, "second", "-newkey rsa:2048");
  install(dir, "first.crt", "first.key");
  dir.file("tls.yaml", kRequired + "listen_addr: 127.0.0.1:0\ntls_cert: tls.crt\ntls_key: tls.key\n");
  pid_t pid = dir.start({"-config", "tls.yaml"});
  int port = portOf(dir.waitForLine("ostreld listening"));
  ASSERT_GT(port, 0);

  TlsConn before(port, TLS1_3_VERSION);
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before.peerName(), "first");
  EXPECT_EQ(before.get("/health").rfind("HTTP/1.1 200 ", 0), 0u);

  install(dir, "second.crt", "second.key");
  ::kill(pid, SIGHUP);
  EXPECT_EQ(countLines(dir, "\"msg\":\"tls reloaded\"", 1), 1);
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    TlsConn after(port, version);
    ASSERT_TRUE(after.ok()) << version;
    EXPECT_EQ(after.peerName(), "second") << version;
  }
  // The connection opened before is still served, with the pair it began with.
  EXPECT_EQ(before.get("/health").rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_EQ(before.peerName(), "first");

  // Pairs that fail to load: one ERROR line each, and the last good pair serves on.
  dir.file("garbage.pem", "not a PEM file\n");
  struct Bad {
    std::string cert, key, reason;
  };
  const Bad bad[] = {
      {"first.crt", "second.key", "private key does not match"},
      {"garbage.pem", "first.key", "load certificate"},
      {"first.crt", "garbage.pem", "load key"},
  };
  int failures = 0;
  for (const auto& b : bad) {
    install(dir, b.cert, b.key);
    ::kill(pid, SIGHUP);
    ++failures;
    ASSERT_EQ(countLines(dir, "\"msg\":\"tls reload failed\"", failures), failures) << b.reason;
    auto line = dir.waitForLine(b.reason);
    ASSERT_TRUE(line) << b.reason;
    EXPECT_NE(line->find("\"level\":\"ERROR\",\"msg\":\"tls reload failed\",\"err\":\"tls: "), std::string::npos)
        << *line;
    TlsConn after(port, TLS1_3_VERSION);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after.peerName(), "second") << b.reason;
  }
  fs::remove(dir.path() / "tls.key");
  ::kill(pid, SIGHUP);
  EXPECT_EQ(countLines(dir, "\"msg\":\"tls reload failed\"", failures + 1), failures + 1);
  EXPECT_TRUE(dir.waitForLine("open tls.key: no such file or directory"));
  EXPECT_EQ(countLines(dir, "\"msg\":\"tls reloaded\"", 1), 1);

  stop(pid);
}

// The ticket key file is read at start and on SIGHUP beside the pair; its
// bytes never reach a log.
TEST_F(Operate, TicketKeysLoadAtStartAndOnSighup) {
  makePair(dir, "tk", "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
  install(dir, "tk.crt", "tk.key");
  std::string secret;
  while (secret.size() < 160) secret += "SeCrEtKeYbYtEs";
  dir.file("tickets.key", secret.substr(0, 160));
  const std::string base = kRequired + "listen_addr: 127.0.0.1:0\ntls_cert: tls.crt\ntls_key: tls.key\n";

  // A file that does not load at start ends the process like a bad certificate.
  dir.file("missing.yaml", base + "tls_session_ticket_keys: missing.key\n");
  Outcome o = dir.run({"-config", "missing.yaml"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find("\"level\":\"ERROR\",\"msg\":\"server\",\"err\":\"tls session ticket keys: open "
                       "missing.key: no such file or directory\""),
            std::string::npos)
      << o.out;

  dir.file("tickets.yaml", base + "tls_session_ticket_keys: tickets.key\n");
  pid_t pid = dir.start({"-config", "tickets.yaml"});
  int port = portOf(dir.waitForLine("ostreld listening"));
  ASSERT_GT(port, 0);
  ::kill(pid, SIGHUP);
  EXPECT_EQ(countLines(dir, "\"msg\":\"tls ticket keys reloaded\",\"file\":\"tickets.key\"", 1), 1);

  // A file cut short: the keys in service stay, and the daemon serves on.
  dir.file("tickets.key", secret.substr(0, 81));
  ::kill(pid, SIGHUP);
  EXPECT_EQ(countLines(dir, "\"msg\":\"tls reload failed\"", 1), 1);
  EXPECT_TRUE(dir.waitForLine("tls session ticket keys: tickets.key: 81 bytes is not a whole number of 80-byte"));
  EXPECT_EQ(countLines(dir, "\"msg\":\"tls reloaded\"", 2), 2);  // the pair reloads on its own
  TlsConn after(port, TLS1_3_VERSION);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.get("/health").rfind("HTTP/1.1 200 ", 0), 0u);
  stop(pid);
  for (const char* file : {"stdout.txt", "stderr.txt"}) {
    EXPECT_EQ(slurp(dir.path() / file).find("SeCrEt"), std::string::npos) << file;
  }
}

// The value of the series `name` (no labels) in a scrape; -1 when absent.
long scraped(const std::string& scrape, const std::string& name) {
  auto at = scrape.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stol(scrape.substr(at + name.size() + 2));
}

// Threads of a process, from /proc/<pid>/status.
int threadsOf(pid_t pid) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(Operate, WorkersFollowTheCpusItMayUse) {
  // The daemon inherits the affinity of the thread that starts it.
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &mine)) cpus.push_back(i);
  }
  if (cpus.size() < 3) GTEST_SKIP() << "needs 3 CPUs to pin the daemon to fewer";
  // A CPU quota on this test's own cgroup lowers the default as well.
  unsigned quota = ostrel::cgroupCpuLimit(slurp("/proc/self/cgroup"), "/sys/fs/cgroup");
  auto lowered = [quota](unsigned n) { return quota != 0 && quota < n ? quota : n; };

  struct Case {
    int pinned;  // CPUs in the affinity mask
    std::string key;
    unsigned want;
  };
  const Case cases[] = {
      {2, "", lowered(2)},
      {1, "workers: 0\n", 1},
      {2, "workers: 5\n", 5},
      {static_cast<int>(cpus.size()), "", lowered(static_cast<unsigned>(cpus.size()))},
  };
  int baseThreads = -1;
  for (const auto& c : cases) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < c.pinned; ++i) CPU_SET(cpus[static_cast<std::size_t>(i)], &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    dir.file("w.yaml", servingConfig(dir) + "metrics_listen: 127.0.0.1:0\n" + c.key);
    pid_t pid = dir.start({"-config", "w.yaml"});
    ASSERT_EQ(::sched_setaffinity(0, sizeof mine, &mine), 0);
    int port = portOf(dir.waitForLine("metrics listening"));
    ASSERT_GT(port, 0) << c.key;
    EXPECT_EQ(scraped(plainGet(port, "/metrics"), "ostreld_workers"), static_cast<long>(c.want))
        << c.pinned << " CPUs, " << c.key;
    // One thread per worker beside the daemon's fixed few.
    int threads = threadsOf(pid);
    if (baseThreads < 0) baseThreads = threads - static_cast<int>(c.want);
    EXPECT_EQ(threads - baseThreads, static_cast<int>(c.want)) << c.pinned << " CPUs, " << c.key;
    stop(pid);
  }
}

}  // namespace
