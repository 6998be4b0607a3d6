// The helpers shared by the provisioning handlers (core failures, circuit
// IDs, membership) and the subscription seeding endpoints.
#include <utility>

#include "api/server.h"
#include "url/url.h"

namespace ostrel::api {

// Maps a failed core call to the north answer: a core 404 becomes 404 UnknownTarget; anything
// else, including a failure that carries no core status, is logged with the request path and
// answered 502.
void Server::southErr(ResponseWriter& w, Request& r, const core::CallError& err) const {
  if (coreStatus(err) == 404) return refuse(w, r, 404, Refusal::UnknownTarget, "unknown subscription or line");
  log_->error("south call failed", {{"err", err.text()}, {"path", r.path}});
  refuse(w, r, 502, Refusal::CoreUnavailable, "core unavailable");
}

// Zero when the error carries no core::Err; the handlers' 400, 404 and 409 checks then do not
// match.
int Server::coreStatus(const core::CallError& err) {
  const core::Err* e = err.asErr();
  return e ? e->Status : 0;
}

// The cid segment percent-decoded, so that an escaped character such as %2F reaches the core as
// itself; text that does not decode is passed on raw.
std::string cidParam(const Request& r) {
  std::string_view raw = r.param("cid");
  if (auto decoded = url::unescapePath(raw)) return std::move(*decoded);
  return std::string(raw);
}

// Exact, case-sensitive comparison over every line; an empty list never has a member.
bool memberLine(const std::vector<core::Line>& lines, std::string_view circuitID) {
  for (const auto& l : lines) {
    if (l.CircuitID == circuitID) return true;
  }
  return false;
}

// The ID is the one from the path, not read back from the core.
json::Object subscriptionNorth(std::string_view subID, const core::Subscription& sub) {
  json::Object o;
  o.set("subscription_id", json::Value(subID));
  o.set("tenant", sub.Tenant);
  o.set("internet_active", sub.InternetActive);
  o.set("abuse_isolated", sub.AbuseIsolated);
  return o;
}

json::Object lineNorth(const core::Line& line) {
  json::Object o;
  o.set("circuit_id", line.CircuitID);
  o.set("tier", line.Tier);
  return o;
}

void Server::routesSeeding(router::Router& r) const {
  routeV1(r, "PUT", "/subscriptions/{subID}", &Server::handlePutSubscription);
  routeV1(r, "GET", "/subscriptions/{subID}", &Server::handleGetSubscription);
  routeV1(r, "PUT", "/subscriptions/{subID}/lines/{cid}", &Server::handleLinkLine);
  routeV1(r, "DELETE", "/subscriptions/{subID}/lines/{cid}", &Server::handleUnlinkLine);
}

asio::awaitable<void> Server::handlePutSubscription(ResponseWriter& w, Request& r) const {
  SubscriptionBody body;
  if (co_await decodeStrict(r, body)) co_return refuse(w, r, 400, Refusal::Schema, "invalid request body");
  // All three fields are optional in the body, so their absence is refused here; a core 400 on the
  // upsert is taken as an ID the core will not accept.
  if (!body.tenant || !body.internetActive || !body.abuseIsolated) {
    co_return refuse(w, r, 400, Refusal::Schema, "tenant, internet_active, abuse_isolated required");
  }
  const std::string subID(r.param("subID"));
  auto [sub, err] = co_await core_->UpsertSubscription(subID, *body.tenant, *body.internetActive, *body.abuseIsolated);
  if (coreStatus(err) == 400) co_return refuse(w, r, 400, Refusal::Schema, "invalid subscription id");
  if (err) co_return southErr(w, r, err);
  writeJSON(w, 200, subscriptionNorth(subID, sub));
}

asio::awaitable<void> Server::handleGetSubscription(ResponseWriter& w, Request& r) const {
  const std::string subID(r.param("subID"));
  auto [sub, lines, err] = co_await core_->GetSubscription(subID);
  if (err) co_return southErr(w, r, err);
  json::Array entries;
  entries.reserve(lines.size());
  // One LineStatus call per line, awaited in turn, so the answer's time grows with the line count;
  // lines keep the core's order.
  for (const auto& line : lines) {
    json::Object entry;
    entry.set("circuit_id", line.CircuitID);
    entry.set("tier", line.Tier);
    entry.set("walled_state", line.WalledState);
    // A line whose status cannot be read is still listed, without it.
    auto [status, statusErr] = co_await core_->LineStatus(line.CircuitID);
    if (!statusErr) {
      if (const json::Value* v = status.find("leases")) entry.set("leases", *v);
      if (const json::Value* v = status.find("public_endpoint")) entry.set("public_endpoint", *v);
    }
    entries.emplace_back(std::move(entry));
  }
  json::Object answer = subscriptionNorth(subID, sub);
  answer.set("lines", json::Value(std::move(entries)));
  writeJSON(w, 200, json::Value(std::move(answer)));
}

asio::awaitable<void> Server::handleLinkLine(ResponseWriter& w, Request& r) const {
  // Only whether a byte arrives counts; a read failure is not a body.
  char one = 0;
  // At most one byte is read, only to tell whether a body was sent; any byte refuses the link.
  auto [readErr, n] = co_await r.body->read(std::span<char>(&one, 1));
  if (n > 0) co_return refuse(w, r, 400, Refusal::Schema, "link takes no body");
  const std::string subID(r.param("subID"));
  auto [sub, lines, err] = co_await core_->GetSubscription(subID);
  if (err) co_return southErr(w, r, err);
  // Linking uses the ID the core returned, after the lookup above has shown the subscription
  // exists (a missing one answers 404 through southErr).
  auto [line, linkErr] = co_await core_->LinkLine(cidParam(r), sub.ID);
  if (linkErr) co_return southErr(w, r, linkErr);
  writeJSON(w, 200, lineNorth(line));
}

asio::awaitable<void> Server::handleUnlinkLine(ResponseWriter& w, Request& r) const {
  const std::string subID(r.param("subID"));
  const std::string cid = cidParam(r);
  auto [sub, lines, err] = co_await core_->GetSubscription(subID);
  if (err) co_return southErr(w, r, err);
  // A line that is not in this subscription is a 409 conflict here, unlike the 404 of the tier
  // endpoint.
  if (!memberLine(lines, cid)) co_return refuse(w, r, 409, Refusal::NotMember, "line not linked to this subscription");
  auto [line, unlinkErr] = co_await core_->UnlinkLine(cid);
  if (unlinkErr) co_return southErr(w, r, unlinkErr);
  writeJSON(w, 200, lineNorth(line));
}

}  // namespace ostrel::api
