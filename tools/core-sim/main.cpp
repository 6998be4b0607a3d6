// ostreld-core-sim: an in-memory core service speaking the /v0 API, for the
// demo, the end-to-end smoke test and benchmarks.
#include <pthread.h>
#include <signal.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "faults.h"
#include "front.h"
#include "http/server.h"
#include "json/json.h"
#include "service.h"
#include "sim.h"

namespace {

// The same cap is named in the usage text and checked in parse.
constexpr std::size_t kMaxSynthetic = 2'000'000;

const char kUsage[] =
    "Usage: ostreld-core-sim -token TOKEN [options]\n"
    "  -listen host:port   address to listen on (default 127.0.0.1:8480)\n"
    "  -token text         bearer token callers must present (required)\n"
    "  -data file.json     data set to load\n"
    "  -synthetic N        generate a data set of N lines instead (at most 2000000)\n"
    "  -tls-cert file      PEM certificate chain: serve HTTPS (with -tls-key)\n"
    "  -tls-key file       PEM private key\n"
    "  -threads N          worker threads (default: one per core)\n"
    "  -dump               write the data set as JSON to standard output and exit\n"
    "\n"
    "GET /health and GET /stats need no token. /stats counts the authorized /v0\n"
    "calls: \"calls\" since start, \"in_flight\" now (read, handler not done) and\n"
    "\"in_flight_max\", the most in flight at once since start.\n"
    "\n"
    "Fault mode (off unless a fault flag is given). Shares are percentages of the\n"
    "/v0 calls, at most 100 together; durations read like 250ms, 2s or 1m.\n"
    "  -fault-delay P          share answered late, after a delay drawn from\n"
    "  -fault-delay-range A-B  this range (default 100ms-2s)\n"
    "  -fault-error P          share answered 500 or 503 with a body over 4096 bytes\n"
    "  -fault-reset P          share whose connection is reset half way through the answer\n"
    "  -fault-garbage P        share answered 200 with an HTML page instead of JSON\n"
    "  -fault-hang P           share never answered, until the caller gives up (5 min at most)\n"
    "  -fault-idle-close A-B   close a connection once idle for a time drawn from A-B\n"
    "  -fault-down D/E         core down D out of every E: listener closed, connections cut\n"
    "  -fault-seed N           seed of the fault generator (default 1): same seed, same draws\n";

struct Options {
  std::string listen = "127.0.0.1:8480";
  std::string token;
  std::string data;
  std::string tlsCert;
  std::string tlsKey;
  // -1 means no synthetic set was asked for; 0 is a valid, empty request.
  long long synthetic = -1;
  // 0 leaves the count to the server.
  unsigned threads = 0;
  bool dump = false;
  ostrel::coresim::FaultPlan faults;
};

// Exits with status 2 for bad usage, while -help exits with 0.
[[noreturn]] void usage(const std::string& message) {
  if (!message.empty()) std::cerr << "ostreld-core-sim: " << message << "\n";
  std::cerr << kUsage;
  std::exit(2);
}

// stoll accepts leading spaces and a sign, so the whole text must be consumed and the value must
// not be negative: "12abc" and "-3" fail. Out-of-range values throw and land in the same usage
// error.
long long number(const std::string& name, const std::string& v) {
  try {
    std::size_t used = 0;
    long long n = std::stoll(v, &used);
    if (used == v.size() && n >= 0) return n;
  } catch (const std::exception&) {
  }
  usage("-" + name + ": not a number: " + v);
}

// Accepts -name and --name, with the value after "=" or in the next argument; only help and dump
// take none.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') usage("unexpected argument: " + arg);
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (name == "dump") {
      o.dump = true;
      continue;
    }
    if (!value) {
      if (i + 1 >= argc) usage("flag needs an argument: -" + name);
      // The next argument is taken even if it starts with a dash, so "-token -x" sets the token to
      // "-x".
      value = argv[++i];
    }
    if (name == "listen") o.listen = *value;
    else if (name == "token") o.token = *value;
    else if (name == "data") o.data = *value;
    else if (name == "tls-cert") o.tlsCert = *value;
    else if (name == "tls-key") o.tlsKey = *value;
    else if (name == "synthetic") o.synthetic = number(name, *value);
    else if (name == "threads") o.threads = static_cast<unsigned>(number(name, *value));
    else {
      // Any other name goes to the fault flags, which tell an unknown name apart from a bad value.
      auto [known, err] = ostrel::coresim::applyFaultFlag(o.faults, name, *value);
      if (err) usage("-" + name + ": " + err.text());
      if (!known) usage("flag provided but not defined: -" + name);
    }
  }
  // Cross-field checks run only after every flag is read, because a rule may involve flags given
  // in any order.
  if (ostrel::Error e = ostrel::coresim::checkFaultPlan(o.faults)) usage(e.text());
  if (!o.data.empty() && o.synthetic >= 0) usage("-data and -synthetic exclude each other");
  if (o.synthetic > static_cast<long long>(kMaxSynthetic)) usage("-synthetic: at most 2000000");
  if (o.tlsCert.empty() != o.tlsKey.empty()) usage("-tls-cert and -tls-key go together");
  // -dump only prints the data set, so it needs no token.
  if (!o.dump && o.token.empty()) usage("-token is required");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel;
  Options opt = parse(argc, argv);

  coresim::DataSet data;
  if (!opt.data.empty()) {
    auto [d, err] = coresim::loadDataSet(opt.data);
    if (err) {
      std::cerr << "ostreld-core-sim: " << err.text() << "\n";
      return 1;
    }
    data = std::move(d);
  } else if (opt.synthetic >= 0) {
    data = coresim::synthetic(static_cast<std::size_t>(opt.synthetic));
  }
  // Core::create receives an empty DataSet when neither -data nor -synthetic was given.
  auto [core, err] = coresim::Core::create(std::move(data));
  if (err) {
    std::cerr << "ostreld-core-sim: data set: " << err.text() << "\n";
    return 1;
  }
  // Dump mode writes and exits before any thread or signal mask exists; a failed flush gives
  // status 1.
  if (opt.dump) {
    std::string out = coresim::formatDataSet(core->dump());
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  // Block the stop signals before any thread starts, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Threads started later inherit this mask, which is why it comes before the server and the front
  // exist.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  coresim::Service service(*core, opt.token);
  http::ServerOptions so;
  so.plain = opt.tlsCert.empty();
  so.certFile = opt.tlsCert;
  so.keyFile = opt.tlsKey;
  so.readTimeout = std::chrono::seconds(30);
  so.writeTimeout = std::chrono::seconds(30);
  so.threads = opt.threads;
  http::Server server(service.handler(), so);
  // With connection faults the server listens on loopback behind the front,
  // which takes the public address.
  const coresim::FaultPlan& plan = opt.faults;
  // With a front, the server takes a port picked by the system on loopback, and the address it
  // reports becomes the front's upstream.
  auto [addr, lerr] = server.listen(plan.needsFront() ? "127.0.0.1:0" : opt.listen);
  if (lerr) {
    std::cerr << "ostreld-core-sim: listen: " << lerr.text() << "\n";
    return 1;
  }
  std::unique_ptr<coresim::FaultDice> dice;
  std::unique_ptr<coresim::FaultFront> front;
  // needsFront implies active, so dice is never null when the front is built from it.
  if (plan.active()) dice = std::make_unique<coresim::FaultDice>(plan);
  if (plan.needsFront()) {
    front = std::make_unique<coresim::FaultFront>(*dice, addr);
    auto [faddr, ferr] = front->listen(opt.listen);
    if (ferr) {
      std::cerr << "ostreld-core-sim: listen: " << ferr.text() << "\n";
      return 1;
    }
    addr = faddr;
  }
  // Both pointers are null when the matching mode is off; guard checks them before use.
  service.setFaults(dice.get(), front.get());
  server.serve([](const Error& e) {
    std::fprintf(stderr, "ostreld-core-sim: server: %s\n", e.text().c_str());
    // _Exit ends the process at once without running destructors.
    std::_Exit(1);
  });
  // The front starts after the server serves, so relayed connections find it accepting.
  if (front) front->start();

  // Printed only after every listener is open, with the front's address when there is one, so a
  // reader of stdout gets the final address.
  json::Object line;
  line.set("msg", json::Value("core-sim listening"));
  line.set("addr", json::Value(addr));
  line.set("tls", json::Value(!so.plain));
  line.set("faults", json::Value(plan.active()));
  line.set("subscriptions", json::Value(static_cast<std::int64_t>(core->subscriptionCount())));
  line.set("lines", json::Value(static_cast<std::int64_t>(core->lineCount())));
  std::cout << json::toString(json::Value(std::move(line)), {.escapeHtml = false}) << std::endl;

  int sig = 0;
  // Blocks until SIGINT or SIGTERM. The front stops first so no new relayed calls arrive, then the
  // server gets 5 seconds to finish.
  sigwait(&stop, &sig);
  if (front) front->stop();
  server.shutdown(std::chrono::seconds(5));
  return 0;
}
