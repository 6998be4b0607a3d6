/*
 * Decides whether connections to a core go straight to it or through an HTTP proxy named in the
 * environment. applyProxy reads the variable for the core's scheme and lets a covering NO_PROXY
 * list keep the target direct. Otherwise useProxy parses the proxy URL into the target's proxy
 * host, port and optional Basic credentials, or records why it cannot. noProxyCovers matches names
 * by dot-bounded suffix and addresses by exact value or network prefix.
 */
#include "core/dial_target.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <charconv>
#include <cstring>

#include "base/text.h"

namespace ostrel::core::detail {

namespace {

// An empty value counts as unset, so an empty lower-case variable does not hide a set upper-case
// one.
const char* firstSet(const char* (*get)(const char*), const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = get(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return nullptr;
}

// Standard base64 with "=" padding: "ab" gives YWI=, and "a" gives YQ==.
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string stripBrackets(std::string_view h) {
  // Brackets are removed only as a pair, so "[::1]" becomes ::1, while "[::1" stays as it is.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

bool parsePort(std::string_view s, std::uint16_t& out) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits within 0..65535, so "8080x", "-1", "" and "70000" all fail.
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

// Sets the proxy of r from the variable's text, or r.failure.
void useProxy(DialTarget& r, std::string_view text) {
  std::string withScheme(text);
  // Text without "://" is read as http, so "proxy:3128" works. Any scheme other than http, in any
  // letter case, is refused below.
  if (withScheme.find("://") == std::string::npos) withScheme = "http://" + withScheme;
  auto u = boost::urls::parse_uri(withScheme);
  std::string what = "proxy " + std::string(text) + ": ";
  if (!u) {
    r.failure = what + u.error().message();
    return;
  }
  if (!asciiEqualFold(u->scheme(), "http")) {
    r.failure = what + "unsupported proxy scheme \"" + std::string(u->scheme()) + "\"";
    return;
  }
  if (u->encoded_host().empty()) {
    r.failure = what + "no host";
    return;
  }
  r.proxyPort = 80;
  if (u->has_port() && !u->port().empty() && !parsePort(u->port(), r.proxyPort)) {
    r.failure = what + "invalid port";
    return;
  }
  r.proxyHost = stripBrackets(u->host_address());
  // The credentials become a whole header line, user:password in base64, ready to go into a
  // CONNECT request as it stands.
  if (u->has_userinfo()) {
    std::string cred = u->user();
    cred += ':';
    cred += u->password();
    r.proxyAuth = "Proxy-Authorization: Basic " + base64(cred) + "\r\n";
  }
  r.viaProxy = true;
}

bool coversAddress(std::string_view entry, const boost::asio::ip::address& host) {
  std::string_view bits;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    bits = entry.substr(slash + 1);
    entry = entry.substr(0, slash);
  }
  boost::system::error_code ec;
  auto net = boost::asio::ip::make_address(stripBrackets(entry), ec);
  // An entry of the other address family never covers the host, and without a prefix length only
  // the same address matches.
  if (ec || net.is_v4() != host.is_v4()) return false;
  if (bits.empty()) return net == host;
  unsigned n = 0;
  auto [p, fc] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  if (fc != std::errc() || p != bits.data() + bits.size()) return false;
  auto a = net.is_v4() ? std::string(reinterpret_cast<const char*>(net.to_v4().to_bytes().data()), 4)
                       : std::string(reinterpret_cast<const char*>(net.to_v6().to_bytes().data()), 16);
  auto b = host.is_v4() ? std::string(reinterpret_cast<const char*>(host.to_v4().to_bytes().data()), 4)
                        : std::string(reinterpret_cast<const char*>(host.to_v6().to_bytes().data()), 16);
  if (n > a.size() * 8) return false;
  for (unsigned i = 0; i < n; ++i) {
    unsigned byte = i / 8, mask = 0x80u >> (i % 8);
    if ((static_cast<unsigned char>(a[byte]) & mask) != (static_cast<unsigned char>(b[byte]) & mask)) return false;
  }
  return true;
}

}  // namespace

bool noProxyCovers(std::string_view list, std::string_view host) {
  boost::system::error_code ec;
  auto hostAddr = boost::asio::ip::make_address(std::string(host), ec);
  bool hostIsAddress = !ec;
  std::size_t i = 0;
  while (i < list.size()) {
    std::size_t end = list.find_first_of(", \t", i);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(i, end - i);
    // end + 1 skips the separator. Consecutive separators give empty entries, which are skipped.
    i = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // For an address host only address entries are tried, so name entries never match it.
    if (hostIsAddress) {
      if (coversAddress(entry, hostAddr)) return true;
      continue;
    }
    // A name, perhaps with a port that is not compared.
    if (auto colon = entry.rfind(':'); colon != std::string_view::npos && entry.find(':') == colon) {
      // Reached only for an entry with exactly one colon, so an IPv6 literal keeps its colons.
      entry = entry.substr(0, colon);
    }
    while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    // An entry made only of dots is skipped, not matched against every host.
    if (entry.empty()) continue;
    if (asciiEqualFold(host, entry)) return true;
    // A suffix matches only at a dot: "example.com" covers "a.example.com" but not
    // "badexample.com".
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        asciiEqualFold(host.substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

void applyProxy(DialTarget& r, const char* (*get)(const char*)) {
  // Only the variables for the core's scheme are read, so http_proxy never applies to an https
  // core.
  const char* proxy = r.tls ? firstSet(get, "https_proxy", "HTTPS_PROXY") : firstSet(get, "http_proxy", "HTTP_PROXY");
  if (proxy == nullptr) return;
  // NO_PROXY is compared with the core's host. A proxy that is set but covered leaves the target
  // direct, with no failure.
  if (const char* no = firstSet(get, "no_proxy", "NO_PROXY"); no != nullptr && noProxyCovers(no, r.host)) return;
  useProxy(r, proxy);
}

}  // namespace ostrel::core::detail
