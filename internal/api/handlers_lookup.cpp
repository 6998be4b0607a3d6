// The public endpoint lookup: which subscription and line stood behind a
// public address (and port) at a moment, from the core's reverse mapping.
#include <cstdint>
#include <optional>

#include "api/server.h"
#include "netip/netip.h"
#include "url/url.h"

namespace ostrel::api {

namespace {

// Decimal digits only (leading zeros allowed), 0 to 65535.
std::optional<std::uint16_t> parsePort(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// The member's value, moved out of o; null when o lacks the key.
json::Value take(json::Object& o, std::string_view key) {
  json::Value* v = o.find(key);
  return v ? std::move(*v) : json::Value();
}

}  // namespace

void Server::routesLookup(router::Router& r) const {
  routeV1(r, "GET", "/lookup/public-endpoint", &Server::handleLookupPublicEndpoint);
}

asio::awaitable<void> Server::handleLookupPublicEndpoint(ResponseWriter& w, Request& r) const {
  const url::Query q = url::parseQuery(r.rawQuery);
  // The first unknown key in query order, so that the answer is repeatable.
  for (const auto& [key, value] : q) {
    if (key != "ip" && key != "port" && key != "at") {
      co_return refuse(w, r, 400, Refusal::Schema, "unknown query parameter: " + key);
    }
  }
  const auto addr = netip::parseAddr(url::first(q, "ip").value_or(""));
  if (!addr) co_return refuse(w, r, 400, Refusal::Schema, "bad ip");
  std::optional<std::uint16_t> port;
  if (const std::string_view p = url::first(q, "port").value_or(""); !p.empty()) {
    port = parsePort(p);
    if (!port) co_return refuse(w, r, 400, Refusal::Schema, "bad port");
  }
  if (addr->is4() && !port) co_return refuse(w, r, 400, Refusal::Schema, "port required for IPv4");
  if (addr->is6() && port) co_return refuse(w, r, 400, Refusal::Schema, "port not applicable to IPv6");
  std::optional<std::string> at;
  if (const std::string_view a = url::first(q, "at").value_or(""); !a.empty()) {
    if (!timefmt::parseRFC3339(a)) co_return refuse(w, r, 400, Refusal::Schema, "bad at (RFC3339)");
    at = std::string(a);
  }

  auto [found, err] = co_await core_->MappingReverse(addr->toString(), port, at);
  if (const int status = coreStatus(err); status == 404 || status == 409) {
    co_return refuse(w, r, 404, Refusal::NoSubscriber, "no subscriber");
  }
  if (err) co_return southErr(w, r, err);

  // Members in ascending key order, as they are written.
  json::Object answer;
  answer.reserve(3);
  answer.append("circuit_id", take(found, "circuit_id"));
  if (json::Value* inside = found.find("inside_addr")) {
    answer.append("matched", std::move(*inside));
  } else if (json::Value* prefix = found.find("matched_prefix")) {
    answer.append("matched", std::move(*prefix));
  }
  json::Value portalID;
  if (json::Value* sub = found.find("subscription"); sub && sub->isObject()) {
    portalID = take(sub->asObject(), "portal_subscription_id");
  }
  answer.append("portal_subscription_id", std::move(portalID));
  writeJSON(w, 200, json::Value(std::move(answer)));
}

}  // namespace ostrel::api
