#include "run.h"

#include <memory>
#include <utility>

namespace ostrel::ostreld {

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
  auto logger = std::make_shared<log::Logger>(logLevel(cfg.LogLevel));

  // ---- Serving is wired in here, and only here --------------------------------
  // Not yet connected: the core client, the handler tree and the HTTPS server.
  // In this order, each failure returned as it comes (nothing else is open yet):
  //   1. auto [client, err] = core::Client::New(cfg.CoreURL, cfg.CoreToken, cfg.RequestTimeout);
  //   2. http::Handler tree = api::New(cfg, client, logger);
  //   3. an http::Server on tree with certFile/keyFile from tls_cert/tls_key,
  //      readTimeout = writeTimeout = RequestTimeout + 5 s (saturating; zero or
  //      negative means none), headerTimeout 5 s;
  //   4. auto [addr, lerr] = server->listen(cfg.ListenAddr);
  //   5. server->serve(onFatal): logger->error("server", {{"err", e.text()}}), then
  //      std::_Exit(1) at once, without a shutdown;
  //   6. logger->info("ostreld listening", {{"addr", addr}, {"version", kVersion}});
  //   7. return {addr, [server] { server->shutdown(std::chrono::seconds(5)); }}.
  // Until then the process starts, serves nothing and waits for its signal.
  (void)logger;
  return {Started{std::string(), [] {}}, {}};
}

}  // namespace ostrel::ostreld
