#include "run.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "api/api.h"
#include "core/client.h"
#include "http/server.h"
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

}  // namespace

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

  // 3. The core client; nothing else is open yet when it fails.
  auto [client, err] = core::Client::New(cfg.CoreURL, cfg.CoreToken, cfg.RequestTimeout);
  if (err) {
    return {{}, err};
  }

  // 4. The handler tree, with a copy of the record.
  http::Handler tree = api::New(cfg, client, logger);

  // 5. The HTTPS server.
  http::ServerOptions opt;
  opt.certFile = cfg.TLSCert;
  opt.keyFile = cfg.TLSKey;
  opt.readTimeout = serverTimeout(cfg.RequestTimeout);
  opt.writeTimeout = opt.readTimeout;
  auto server = std::make_shared<http::Server>(std::move(tree), opt);

  // 6. The listener.
  auto [addr, lerr] = server->listen(cfg.ListenAddr);
  if (lerr) {
    return {{}, lerr};
  }

  // 7. Serving in the background. A failure there (a certificate that cannot be
  // read, an accept error that is not retried) ends the process at once.
  server->serve([logger](const Error& e) {
    logger->error("server", {{"err", e.text()}});
    std::_Exit(1);
  });

  // 8. The start-up line.
  logger->info("ostreld listening", {{"addr", addr}, {"version", kVersion}});

  // 9. The address and the graceful stop.
  return {Started{addr, [server] { server->shutdown(std::chrono::seconds(5)); }}, {}};
}

}  // namespace ostrel::ostreld
