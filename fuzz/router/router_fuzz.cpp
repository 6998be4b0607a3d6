// The routing-path choice and the matcher: input is "METHOD\nraw path".
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "router/router.h"
#include "url/url.h"

namespace {

namespace asio = boost::asio;
using ostrel::http::Request;
using ostrel::http::ResponseWriter;

// Discards the status and body; the headers are kept so that handlers which set them have
// somewhere to write.
struct Sink : ResponseWriter {
  ostrel::http::Headers h;
  ostrel::http::Headers& header() override { return h; }
  void writeHeader(int) override {}
  void write(std::string_view) override {}
};

// The handler of every route: a captured parameter holding '/' means the matcher let one
// placeholder run across segments, so the run aborts.
asio::awaitable<void> checkParams(ResponseWriter&, Request& r) {
  for (const auto& [k, v] : r.params) {
    if (v.find('/') != std::string::npos) std::abort();  // one segment only
  }
  co_return;
}

ostrel::http::Handler& tree() {
  static ostrel::router::Router root;
  static ostrel::router::Router v1;
  // Built on the first call only; the v1 routes are reached through the /v1 mount, and
  // "/a{x}b/{y}" puts a placeholder between literal text within one segment.
  static ostrel::http::Handler h = [] {
    root.handle("GET", "/health", checkParams);
    v1.handle("PUT", "/subscriptions/{subID}/lines/{cid}/tier", checkParams);
    v1.handle("GET", "/subscriptions/{subID}", checkParams);
    v1.handle("PUT", "/a{x}b/{y}", checkParams);
    root.mount("/v1", v1.handler());
    return root.handler();
  }();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  // Input without a newline is skipped.
  if (nl == std::string::npos) return 0;
  Request r;
  r.method = in.substr(0, nl);
  r.rawPath = in.substr(nl + 1);
  auto decoded = ostrel::url::unescapePath(r.rawPath);
  if (!decoded) return 0;
  r.path = decoded->empty() ? "/" : *decoded;
  std::string rp = ostrel::router::routingPath(r.rawPath, r.path);
  if (rp.empty()) std::abort();
  // The routing path must be one of the two paths it chose between.
  if (rp != r.rawPath && rp != r.path) std::abort();
  Sink w;
  asio::io_context ioc;
  asio::co_spawn(ioc, tree()(w, r), asio::detached);
  ioc.run();
  return 0;
}
