#include "run.h"

#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "api/api.h"
#include "base/cpus.h"
#include "core/client.h"
#include "http/server.h"
#include "loop/hooks.h"
#include "metrics/metrics.h"
#include "router/router.h"
#include "version.h"

namespace ostrel::ostreld {

namespace {

using std::chrono::nanoseconds;

// request_timeout + 5 s for the server's read and write time-outs; zero or
// negative means none, and so does one too long to add to a clock reading.
nanoseconds serverTimeout(nanoseconds requestTimeout) {
  constexpr nanoseconds grace = std::chrono::seconds(5);
  constexpr nanoseconds longest = std::chrono::hours(24 * 365 * 100);
  if (requestTimeout > longest) {
    return nanoseconds::zero();
  }
  return requestTimeout + grace;
}

// The listening TCP sockets a service manager passed, the variables taken out
// of the environment so that nothing this process starts takes them as its own.
Result<std::vector<int>> passedListeners() {
  int n = sd_listen_fds(1);
  if (n < 0) {
    return {{}, Error::make(std::string("socket activation: ") + std::strerror(-n))};
  }
  std::vector<int> fds;
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + n; ++fd) {
    if (sd_is_socket_inet(fd, AF_UNSPEC, SOCK_STREAM, 1, 0) <= 0) {
      return {{}, Error::make("passed descriptor " + std::to_string(fd) + " is not a listening TCP socket")};
    }
    fds.push_back(fd);
  }
  return {std::move(fds), {}};
}

// The label sets of the request and core-call series, each as the module that
// counts with it lists them.
Error registerLabels(metrics::Registry& reg) {
  using metrics::LabelSet;
  if (auto err = reg.labels(LabelSet::Method, router::kMethods)) return err;
  if (auto err = reg.labels(LabelSet::Refusal, api::kRefusalReasons)) return err;
  return reg.labels(LabelSet::CoreOperation, core::kOperations);
}

}  // namespace

unsigned workerCount(const config::Config& cfg) {
  return cfg.Workers > 0 ? static_cast<unsigned>(cfg.Workers) : usableCpus();
}

http::Handler metricsHandler() {
  return [](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
    if (r.method == "GET" && r.path == "/metrics") {
      w.header().set("Content-Type", metrics::kContentType);
      w.writeHeader(200);
      w.write(metrics::scrape(kVersion, loop::hooks()));
    } else {
      w.header().set("Content-Type", "text/plain; charset=utf-8");
      w.writeHeader(404);
      w.write("404 page not found\n");
    }
    co_return;
  };
}

log::Level logLevel(std::string_view word) {
  if (word == "debug") {
    return log::Level::Debug;
  }
  if (word == "warn") {
    return log::Level::Warn;
  }
  if (word == "error") {
    return log::Level::Error;
  }
  return log::Level::Info;
}

Result<Started> run(config::Config cfg) {
  // 1-2. Our own copy of the record, and the logger.
  auto logger = std::make_shared<log::Logger>(logLevel(cfg.LogLevel));
  if (auto err = registerLabels(metrics::Registry::global())) {
    return {{}, err};
  }

  // 3. The core client; nothing else is open yet when it fails.
  // Its budget of calls in flight is split between the loops of the HTTPS
  // server: both take the same count.
  const unsigned workers = workerCount(cfg);
  core::Limits limits;
  limits.maxInflight = static_cast<std::size_t>(cfg.CoreMaxInflight);
  limits.capportSharePercent = static_cast<int>(cfg.CapportCoreShare);
  limits.loops = workers;
  auto [client, err] = core::Client::New(cfg.CoreURL, cfg.CoreToken, cfg.RequestTimeout, limits);
  if (err) {
    return {{}, err};
  }

  // 4. The handler tree, with a copy of the record.
  api::Entry tree = api::New(cfg, client, logger);

  // 5. The HTTPS server.
  http::ServerOptions opt;
  opt.certFile = cfg.TLSCert;
  opt.keyFile = cfg.TLSKey;
  opt.readTimeout = serverTimeout(cfg.RequestTimeout);
  opt.writeTimeout = opt.readTimeout;
  opt.proxyFrom = cfg.ProxyProtocolFrom;
  opt.ticketKeyFile = cfg.TLSSessionTicketKeys;
  opt.threads = workers;
  auto server = std::make_shared<http::Server>(std::move(tree.handler), std::move(tree.quick), opt);
  metrics::Registry::global().setWorkers(server->workers());

  // 6. The listener, and the metrics listener when asked for: plain HTTP/1.1
  // on one thread of its own, never serving the north API. Either may be a
  // socket passed by the service manager.
  auto [passed, perr] = passedListeners();
  if (perr) {
    return {{}, perr};
  }
  auto [addr, lerr] = server->listen(cfg.ListenAddr, passed);
  if (lerr) {
    return {{}, lerr};
  }
  std::shared_ptr<http::Server> metricsServer;
  std::string metricsAddr;
  if (!cfg.MetricsListen.empty()) {
    http::ServerOptions mopt;
    mopt.plain = true;
    mopt.threads = 1;
    mopt.readTimeout = std::chrono::seconds(10);
    mopt.writeTimeout = mopt.readTimeout;
    metricsServer = std::make_shared<http::Server>(metricsHandler(), mopt);
    auto [maddr, merr] = metricsServer->listen(cfg.MetricsListen, passed);
    if (merr) {
      server->shutdown(std::chrono::seconds(0));
      return {{}, merr};
    }
    metricsAddr = std::move(maddr);
  }
  if (!passed.empty()) {
    server->shutdown(std::chrono::seconds(0));
    if (metricsServer) {
      metricsServer->shutdown(std::chrono::seconds(0));
    }
    return {{},
            Error::make("passed socket " + http::localAddressText(passed.front()) + " (descriptor " +
                        std::to_string(passed.front()) + ") is neither listen_addr " + cfg.ListenAddr +
                        " nor metrics_listen" + (cfg.MetricsListen.empty() ? "" : " " + cfg.MetricsListen))};
  }

  // 7. Serving in the background. A failure there (a certificate that cannot be
  // read, an accept error that is not retried) ends the process at once; the
  // metrics listener failing only ends the metrics.
  server->serve([logger](const Error& e) {
    logger->error("server", {{"err", e.text()}});
    std::_Exit(1);
  });
  if (metricsServer) {
    metricsServer->serve([logger](const Error& e) { logger->error("metrics listener failed", {{"err", e.text()}}); });
  }

  // 8. The build's hooks into Asio (loop/hooks.h), then the start-up line.
  logger->info("event loop", {{"loop_hooks", loop::hooks()}});
  logger->info("ostreld listening", {{"addr", addr}, {"version", kVersion}});
  if (metricsServer) {
    logger->info("metrics listening", {{"addr", metricsAddr}});
  }

  // 9. The address, the graceful stop and the certificate reload. Only the
  // pair (and the ticket key file, when there is one) is read again; the
  // configuration stays as read at start-up.
  Started s;
  s.addr = addr;
  s.metricsAddr = metricsAddr;
  s.shutdown = [server, metricsServer] {
    server->shutdown(std::chrono::seconds(5));
    if (metricsServer) {
      metricsServer->shutdown(std::chrono::seconds(0));
    }
  };
  s.reload = [server, logger, cert = cfg.TLSCert, key = cfg.TLSKey, tickets = cfg.TLSSessionTicketKeys] {
    if (Error e = server->reloadCertificate()) {
      logger->error("tls reload failed", {{"err", e.text()}});
    } else {
      logger->info("tls reloaded", {{"cert", cert}, {"key", key}});
    }
    // The ticket keys on their own: either may fail while the other loads.
    if (tickets.empty()) {
      return;
    }
    if (Error e = server->reloadTicketKeys()) {
      logger->error("tls reload failed", {{"err", e.text()}});
    } else {
      logger->info("tls ticket keys reloaded", {{"file", tickets}});
    }
  };
  return {std::move(s), {}};
}

}  // namespace ostrel::ostreld
