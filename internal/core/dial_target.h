// Private to the core client: where a core URL is reached, directly or through
// the HTTP proxy that the process environment names for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core::detail {

/// Where the connections to the core go: the core itself, or the proxy before it.
struct DialTarget {
  std::string host;  // the core's host, without IPv6 brackets
  std::uint16_t port = 0;
  bool tls = false;  // an https core
  // Set when a proxy applies: connections go to the proxy; plain http requests
  // carry an absolute target, https ones travel in a CONNECT tunnel.
  bool viaProxy = false;
  std::string proxyHost;
  std::uint16_t proxyPort = 0;
  std::string proxyAuth;  // a whole "Proxy-Authorization: ...\r\n" line, or empty
  std::string failure;    // set when no call can be made: why

  const std::string& dialHost() const { return viaProxy ? proxyHost : host; }
  std::uint16_t dialPort() const { return viaProxy ? proxyPort : port; }
};

/// Applies the proxy variables to a dial target: https_proxy/HTTPS_PROXY for an https
/// core, http_proxy/HTTP_PROXY for a plain one (the lower-case name first),
/// unless no_proxy/NO_PROXY names the host. `get` reads one variable.
void applyProxy(DialTarget& r, const char* (*get)(const char*));

/// Whether a NO_PROXY list covers host: entries separated by commas or blanks;
/// "*" covers every host; an entry covers the same name (case-insensitive,
/// a leading "." ignored) and every name below it; an address entry covers that
/// address, and "address/bits" a network. Ports in entries are not compared.
bool noProxyCovers(std::string_view list, std::string_view host);

}  // namespace ostrel::core::detail
