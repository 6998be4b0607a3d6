// Configuration files from arbitrary bytes: never crash or hang; whatever
// loads has its defaults applied and passes the checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), data ? size : 0);
  auto [cfg, err] = ostrel::config::LoadBytes(bytes);
  if (err) {
    return 0;
  }
  if (cfg.ListenAddr.empty() || cfg.RequestTimeout.count() == 0 || cfg.MaxBodyBytes == 0 || cfg.LogLevel.empty() ||
      cfg.PortalToken.empty() || cfg.CoreURL.empty() || cfg.CoreToken.empty() ||
      (cfg.CapportEnabled && cfg.CapportPortalURL.empty())) {
    std::abort();
  }
  return 0;
}
