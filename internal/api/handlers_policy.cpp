// The line policy endpoints: a subscription's wall, fanned out to its
// activated lines, and one line's service tier.
#include <cstdint>

#include "api/server.h"

namespace ostrel::api {

void Server::routesPolicy(router::Router& r) const {
  routeV1(r, "PUT", "/subscriptions/{subID}/wall", &Server::handlePutWall);
  routeV1(r, "PUT", "/subscriptions/{subID}/lines/{cid}/tier", &Server::handlePutTier);
}

// Reads the subscription before writing it, both to fail with its core status when it is unknown
// and to learn its tenant and lines; the stored flags then set one walled state for the fan-out.
asio::awaitable<void> Server::handlePutWall(ResponseWriter& w, Request& r) const {
  WallBody body;
  if (co_await decodeStrict(r, body)) co_return refuse(w, r, 400, Refusal::Schema, "invalid request body");
  // Both flags are optional in the body, so their absence is checked here, after a strict decode.
  if (!body.internetActive || !body.abuseIsolated) {
    co_return refuse(w, r, 400, Refusal::Schema, "internet_active and abuse_isolated required");
  }
  const std::string subID(r.param("subID"));
  auto [sub, lines, err] = co_await core_->GetSubscription(subID);
  if (err) co_return southErr(w, r, err);
  // The tenant goes back as read; a core 400 here is a core failure like any other.
  auto [stored, upsertErr] =
      co_await core_->UpsertSubscription(subID, sub.Tenant, *body.internetActive, *body.abuseIsolated);
  if (upsertErr) co_return southErr(w, r, upsertErr);
  const std::string walled(WalledState(*body.internetActive, *body.abuseIsolated));
  std::int64_t updated = 0;
  std::int64_t skipped = 0;
  // Lines still "not_activated" are left alone and counted; each other line gets the walled state
  // with no tier change. Three lines with one not activated answer lines_updated 2, lines_skipped
  // 1; a failed line call answers through southErr at once, and no counts are written.
  for (const auto& line : lines) {
    if (line.WalledState == "not_activated") {
      ++skipped;
      continue;
    }
    auto [changed, policyErr] = co_await core_->PutLinePolicy(line.CircuitID, std::nullopt, walled);
    if (policyErr) co_return southErr(w, r, policyErr);
    ++updated;
  }
  json::Object answer;
  answer.set("walled_state", walled);
  answer.set("lines_updated", updated);
  answer.set("lines_skipped", skipped);
  writeJSON(w, 200, json::Value(std::move(answer)));
}

asio::awaitable<void> Server::handlePutTier(ResponseWriter& w, Request& r) const {
  TierBody body;
  if (co_await decodeStrict(r, body)) co_return refuse(w, r, 400, Refusal::Schema, "invalid request body");
  if (!body.tier || body.tier->empty()) co_return refuse(w, r, 400, Refusal::Schema, "tier required");
  const std::string subID(r.param("subID"));
  const std::string cid = cidParam(r);
  auto [sub, lines, err] = co_await core_->GetSubscription(subID);
  if (err) co_return southErr(w, r, err);
  // Membership is checked in the subscription's own line list, so a circuit linked elsewhere is
  // refused 404 before any policy call.
  if (!memberLine(lines, cid)) co_return refuse(w, r, 404, Refusal::NotMember, "unknown subscription or line");
  auto [line, policyErr] = co_await core_->PutLinePolicy(cid, *body.tier, std::nullopt);
  // A core 400 on the policy call is taken as a tier the core does not know.
  if (coreStatus(policyErr) == 400) co_return refuse(w, r, 400, Refusal::UnknownTier, "unknown tier");
  if (policyErr) co_return southErr(w, r, policyErr);
  writeJSON(w, 200, lineNorth(line));
}

}  // namespace ostrel::api
