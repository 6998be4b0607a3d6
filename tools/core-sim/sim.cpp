/*
 * Implements Core: create checks a DataSet and builds the lookup indexes, the request functions
 * turn /v0 calls into an Answer of status and JSON body, and dump writes the state back in
 * data-set form. Each request function checks its input before taking mu_, so malformed calls are
 * refused without the lock, and then reads or changes state under it. Assignments are fixed once
 * create returns, so the positions held in byLine_, v4_ and v6_ stay valid for the Core's
 * lifetime. match is the lookup behind reverse, and lineStatus walks byLine_.
 */
#include "sim.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace ostrel::coresim {

namespace {

using json::Value;

// Every error answer has the same body shape, {"error": message}, with the given status.
Answer fail(int status, std::string_view message) {
  json::Object o;
  o.set("error", Value(message));
  return {status, Value(std::move(o))};
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A request body: one JSON object with nothing but blanks after it.
std::optional<json::Object> parseObject(std::string_view body) {
  // parseFirst reports how far it read, so trailing text can be checked: "{} \n" is accepted,
  // while "{}x" and "[]" are refused.
  json::Parsed p = json::parseFirst(body);
  if (p.err || !p.value.isObject()) return std::nullopt;
  for (std::size_t i = p.consumed; i < body.size(); ++i) {
    if (!blank(body[i])) return std::nullopt;
  }
  return p.value.asObject();
}

// Only numeric JSON values count: an Int as is, or a Number that toInt64 accepts; a string such as
// "5" or a bool yields nullopt, which callers answer with 400.
std::optional<std::int64_t> intOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int: return v.asInt();
    case Value::Kind::Number: {
      auto [i, err] = json::toInt64(v.asNumber());
      if (err) return std::nullopt;
      return i;
    }
    default: return std::nullopt;
  }
}

// A member that is absent or null reads as absent.
const Value* member(const json::Object& o, std::string_view key) {
  // Because null reads as absent, {"tier": null} in putPolicy leaves the tier unchanged, and a
  // null required member counts as missing.
  const Value* v = o.find(key);
  return v && !v->isNull() ? v : nullptr;
}

std::string timeText(const timefmt::Time& t) { return timefmt::formatUTCSeconds(t); }

Value optTime(const std::optional<timefmt::Time>& t) { return t ? Value(timeText(*t)) : Value(); }

// Packs the first four address bytes, most significant first, into one map key; callers pass only
// IPv4 addresses.
std::uint32_t v4Key(const netip::Addr& a) {
  const auto& b = a.bytes();
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// Keeps the first len bits and zeroes the rest. Per byte, bits = clamp(len - 8i, 0, 8) and 0xff00
// >> bits leaves that many high bits set: for len 52, bytes 0 to 5 are kept whole, byte 6 is
// masked with 0xf0, and bytes 7 to 15 become zero.
std::array<std::uint8_t, 16> maskBytes(const std::array<std::uint8_t, 16>& b, int len) {
  std::array<std::uint8_t, 16> m{};
  for (int i = 0; i < 16; ++i) {
    int bits = std::clamp(len - i * 8, 0, 8);
    m[i] = static_cast<std::uint8_t>(b[i] & (0xff00 >> bits));
  }
  return m;
}

// The masked bytes become a 16-byte string key, so every address inside the same prefix gives the
// same key.
std::string v6Key(const std::array<std::uint8_t, 16>& b, int len) {
  auto m = maskBytes(b, len);
  return std::string(m.begin(), m.end());
}

std::string prefixText(const Assignment& a) { return a.addr.toString() + "/" + std::to_string(a.prefixLen); }

// Accepts one to five digits that make up the whole text and are at most 65535: "00080" reads as
// 80, while "65536", "80x", "-1" and "" are refused.
std::optional<std::uint16_t> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

// Abuse isolation outranks the internet flag: (true, true) gives "abuse_ack_pending", (true,
// false) "none", (false, false) "no_service".
std::string walledStateFor(bool internetActive, bool abuseIsolated) {
  if (abuseIsolated) return "abuse_ack_pending";
  return internetActive ? "none" : "no_service";
}

// The cast to unsigned char makes bytes of 0x80 and above test as large values, so UTF-8 text
// passes and only ASCII control bytes are refused.
bool validPortalId(std::string_view id) {
  if (id.empty() || id.size() > kMaxPortalIdBytes) return false;
  return std::none_of(id.begin(), id.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Order matters: subscriptions go first so that lines can link to them, and lines go before
// assignments so that circuit IDs resolve. On any error the partly built Core is dropped and only
// the error is returned.
Result<std::unique_ptr<Core>> Core::create(DataSet d) {
  std::unique_ptr<Core> c(new Core());
  auto bad = [](std::string text) { return Result<std::unique_ptr<Core>>{nullptr, Error::make(std::move(text))}; };

  // An empty tier list falls back to these four names.
  if (d.tiers.empty()) d.tiers = {"basic", "standard", "premium", "business"};
  c->byPortal_.reserve(d.subscriptions.size());
  c->lines_.reserve(d.lines.size());
  c->lineOrder_.reserve(d.lines.size());
  c->byLine_.reserve(d.lines.size());
  c->tiers_ = std::move(d.tiers);

  for (auto& s : d.subscriptions) {
    if (s.id < 1) return bad("subscription id " + std::to_string(s.id) + ": must be 1 or more");
    if (!validPortalId(s.portalId))
      return bad("subscription " + std::to_string(s.id) + ": invalid portal_subscription_id");
    // A repeated portal ID is caught here, before insertion; a repeated numeric id is caught by
    // the emplace below.
    if (c->byPortal_.count(s.portalId)) return bad("portal_subscription_id " + s.portalId + ": given twice");
    // Line lists given in the data set are dropped and rebuilt from each Line::subscription, in
    // the order the lines appear.
    s.lines.clear();
    std::int64_t id = s.id;
    c->byPortal_[s.portalId] = id;
    if (!c->subs_.emplace(id, std::move(s)).second)
      return bad("subscription id " + std::to_string(id) + ": given twice");
    // nextId_ ends one past the largest loaded id, so ids {3, 7} give 8 and putSubscription never
    // reuses an id.
    c->nextId_ = std::max(c->nextId_, id + 1);
  }

  for (auto& l : d.lines) {
    if (l.circuitId.empty()) return bad("line with an empty circuit_id");
    if (std::find(c->tiers_.begin(), c->tiers_.end(), l.tier) == c->tiers_.end()) {
      return bad("line " + l.circuitId + ": unknown tier " + l.tier);
    }
    if (l.walledState.empty()) return bad("line " + l.circuitId + ": empty walled_state");
    // The linked subscription must already be loaded; the line's walled state is kept as given,
    // not derived from the flags.
    if (l.subscription) {
      Subscription* s = c->findSubscription(*l.subscription);
      if (!s) return bad("line " + l.circuitId + ": unknown subscription_id " + std::to_string(*l.subscription));
      s->lines.push_back(l.circuitId);
    }
    std::string cid = l.circuitId;
    // cid is copied before l is moved into the map; lineOrder_ keeps the input order for dump.
    if (!c->lines_.emplace(cid, std::move(l)).second) return bad("line " + cid + ": given twice");
    c->lineOrder_.push_back(std::move(cid));
  }

  // Assignments are stored once and referred to by position; any reordering of assignments_ after
  // this would break every index built below.
  c->assignments_ = std::move(d.assignments);
  for (std::size_t i = 0; i < c->assignments_.size(); ++i) {
    Assignment& a = c->assignments_[i];
    std::string where = "assignment of " + a.circuitId;
    if (!c->lines_.count(a.circuitId)) return bad(where + ": unknown circuit_id");
    // until must be strictly after from; equal times are refused.
    if (a.until && *a.until <= a.from) return bad(where + ": until is not after from");
    if (a.v4) {
      if (!a.addr.is4()) return bad(where + ": public_addr is not IPv4");
      // The port block is inclusive, so portFirst equal to portLast is a one-port block.
      if (a.portFirst > a.portLast) return bad(where + ": port_first above port_last");
      c->v4_[v4Key(a.addr)].push_back(i);
    } else {
      if (!a.addr.is6() || a.prefixLen < 0 || a.prefixLen > 128) return bad(where + ": bad IPv6 prefix");
      // Host bits are cleared so that the stored prefix and its v6_ key agree; 2001:db8::1/64 is
      // kept as 2001:db8::/64.
      a.addr = netip::Addr::v6(maskBytes(a.addr.bytes(), a.prefixLen));
      c->v6_[a.prefixLen][v6Key(a.addr.bytes(), a.prefixLen)].push_back(i);
    }
    c->byLine_[a.circuitId].push_back(i);
  }
  return {std::move(c), {}};
}

Line* Core::findLine(std::string_view cid) {
  // The key is copied into a std::string for the lookup.
  auto it = lines_.find(std::string(cid));
  return it == lines_.end() ? nullptr : &it->second;
}

Subscription* Core::findSubscription(std::int64_t id) {
  auto it = subs_.find(id);
  return it == subs_.end() ? nullptr : &it->second;
}

json::Value Core::lineJson(const Line& l) const {
  json::Object o;
  o.set("circuit_id", Value(l.circuitId));
  o.set("tier", Value(l.tier));
  o.set("walled_state", Value(l.walledState));
  return Value(std::move(o));
}

json::Value Core::subscriptionJson(const Subscription& s) const {
  json::Object o;
  o.set("id", Value(s.id));
  o.set("portal_subscription_id", Value(s.portalId));
  o.set("tenant", Value(s.tenant));
  o.set("internet_active", Value(s.internetActive));
  o.set("abuse_isolated", Value(s.abuseIsolated));
  return Value(std::move(o));
}

// A new portal ID gets the next id and 201; a known one has its tenant and flags overwritten with
// 200. Links and the walled states of already linked lines are not touched.
Answer Core::putSubscription(std::string_view portalId, std::string_view body) {
  if (!validPortalId(portalId)) return fail(400, "invalid portal subscription id");
  auto obj = parseObject(body);
  if (!obj) return fail(400, "invalid body");
  const Value* tenant = member(*obj, "tenant");
  const Value* active = member(*obj, "internet_active");
  const Value* isolated = member(*obj, "abuse_isolated");
  // All three members must be present, non-null and of the right kind.
  if (!tenant || !tenant->isString() || !active || !active->isBool() || !isolated || !isolated->isBool()) {
    return fail(400, "tenant, internet_active, abuse_isolated required");
  }

  std::lock_guard lock(mu_);
  int status = 200;
  auto it = byPortal_.find(std::string(portalId));
  Subscription* s;
  if (it == byPortal_.end()) {
    Subscription n;
    n.id = nextId_++;
    n.portalId = std::string(portalId);
    byPortal_[n.portalId] = n.id;
    s = &subs_.emplace(n.id, std::move(n)).first->second;
    status = 201;
  } else {
    s = &subs_.at(it->second);
  }
  s->tenant = tenant->asString();
  s->internetActive = active->asBool();
  s->abuseIsolated = isolated->asBool();
  return {status, subscriptionJson(*s)};
}

// Lines are listed in link order; lines_.at holds because lines are never removed, so every listed
// circuit ID exists.
Answer Core::getSubscription(std::string_view portalId) {
  std::lock_guard lock(mu_);
  auto it = byPortal_.find(std::string(portalId));
  if (it == byPortal_.end()) return fail(404, "unknown subscription");
  const Subscription& s = subs_.at(it->second);
  json::Array lines;
  lines.reserve(s.lines.size());
  for (const auto& cid : s.lines) lines.push_back(lineJson(lines_.at(cid)));
  json::Object o;
  o.set("subscription", subscriptionJson(s));
  o.set("lines", Value(std::move(lines)));
  return {200, Value(std::move(o))};
}

// Linking a line again to the same subscription changes nothing and answers 200; a line held by
// another subscription answers 409.
Answer Core::linkLine(std::string_view cid, std::string_view body) {
  auto obj = parseObject(body);
  if (!obj) return fail(400, "invalid body");
  const Value* idv = member(*obj, "subscription_id");
  std::optional<std::int64_t> id = idv ? intOf(*idv) : std::nullopt;
  if (!id) return fail(400, "subscription_id required");

  std::lock_guard lock(mu_);
  Line* l = findLine(cid);
  if (!l) return fail(404, "unknown line");
  Subscription* s = findSubscription(*id);
  if (!s) return fail(404, "unknown subscription");
  if (l->subscription && *l->subscription != *id) return fail(409, "line linked to another subscription");
  if (!l->subscription) {
    l->subscription = *id;
    s->lines.push_back(l->circuitId);
    // Linking brings a line up: it takes the wall its subscription implies.
    if (l->walledState == kNotActivated) l->walledState = walledStateFor(s->internetActive, s->abuseIsolated);
  }
  return {200, lineJson(*l)};
}

// Unlinking an unlinked line still answers 200. The walled state is kept, and since linking only
// replaces "not_activated", a later relink does not derive it again.
Answer Core::unlinkLine(std::string_view cid) {
  std::lock_guard lock(mu_);
  Line* l = findLine(cid);
  if (!l) return fail(404, "unknown line");
  if (l->subscription) {
    // Removes every occurrence of the circuit ID from the subscription's list.
    if (Subscription* s = findSubscription(*l->subscription)) std::erase(s->lines, l->circuitId);
    l->subscription.reset();
  }
  return {200, lineJson(*l)};
}

// walled_until is read with find rather than member, so an explicit null is told apart from an
// absent key: null clears the deadline, while an absent key leaves it.
Answer Core::putPolicy(std::string_view cid, std::string_view body) {
  auto obj = parseObject(body);
  if (!obj) return fail(400, "invalid body");
  const Value* tier = member(*obj, "tier");
  const Value* walled = member(*obj, "walled_state");
  const Value* until = obj->find("walled_until");
  if (tier && !tier->isString()) return fail(400, "tier must be a string");
  if (walled && (!walled->isString() || walled->asString().empty())) {
    return fail(400, "walled_state must be a non-empty string");
  }
  std::optional<timefmt::Time> untilTime;
  if (until && !until->isNull()) {
    if (!until->isString() || !(untilTime = timefmt::parseRFC3339(until->asString()))) {
      return fail(400, "walled_until must be an RFC 3339 time");
    }
  }

  std::lock_guard lock(mu_);
  Line* l = findLine(cid);
  if (!l) return fail(404, "unknown line");
  // The line is looked up first, so an unknown line answers 404 even when the tier is also
  // unknown.
  if (tier && std::find(tiers_.begin(), tiers_.end(), tier->asString()) == tiers_.end()) {
    return fail(400, "unknown tier");
  }
  if (tier) l->tier = tier->asString();
  // A new walled state ends any earlier deadline unless one comes with it.
  if (walled) {
    l->walledState = walled->asString();
    // {"walled_state": "x"} with no walled_until clears an earlier deadline, because untilTime is
    // empty.
    l->walledUntil = untilTime;
  } else if (until) {
    l->walledUntil = untilTime;
  }
  return {200, lineJson(*l)};
}

// Lists the line's assignments active at now, in history order. public_endpoint keeps the last
// active IPv4 block and the last active IPv6 prefix, each later one overwriting the one before.
Answer Core::lineStatus(std::string_view cid, const timefmt::Time& now) {
  std::lock_guard lock(mu_);
  Line* l = findLine(cid);
  if (!l) return fail(404, "unknown line");
  json::Array leases;
  json::Object endpoint;
  if (auto it = byLine_.find(l->circuitId); it != byLine_.end()) {
    for (std::size_t i : it->second) {
      const Assignment& a = assignments_[i];
      if (!a.activeAt(now)) continue;
      json::Object lease;
      if (a.v4) {
        lease.set("kind", Value("ipv4"));
        lease.set("address", Value(a.insideAddr));
        endpoint.set("ipv4", Value(a.addr.toString()));
        endpoint.set("port_first", Value(static_cast<std::int64_t>(a.portFirst)));
        endpoint.set("port_last", Value(static_cast<std::int64_t>(a.portLast)));
      } else {
        lease.set("kind", Value("ipv6_prefix"));
        lease.set("prefix", Value(prefixText(a)));
        endpoint.set("ipv6_prefix", Value(prefixText(a)));
      }
      lease.set("since", Value(timeText(a.from)));
      leases.push_back(Value(std::move(lease)));
    }
  }
  json::Object o;
  o.set("leases", Value(std::move(leases)));
  // With no active assignment, public_endpoint is null rather than an empty object.
  o.set("public_endpoint", endpoint.empty() ? Value() : Value(std::move(endpoint)));
  return {200, Value(std::move(o))};
}

// IPv4 needs an exact address and a port inside the block. Among candidates, the one with the
// latest from wins.
const Assignment* Core::match(const netip::Addr& addr, std::optional<std::uint16_t> port,
                              const timefmt::Time& at) const {
  const Assignment* best = nullptr;
  auto consider = [&](const std::vector<std::size_t>& idx) {
    for (std::size_t i : idx) {
      const Assignment& a = assignments_[i];
      if (!a.activeAt(at)) continue;
      if (a.v4 && (!port || *port < a.portFirst || *port > a.portLast)) continue;
      // The strict comparison keeps the earlier entry in history when two have the same from.
      if (!best || best->from < a.from) best = &a;
    }
  };
  if (addr.is4()) {
    if (auto it = v4_.find(v4Key(addr)); it != v4_.end()) consider(it->second);
    return best;
  }
  // The most specific prefix wins; within one length, the latest assignment.
  for (auto it = v6_.rbegin(); it != v6_.rend() && !best; ++it) {
    auto hit = it->second.find(v6Key(addr.bytes(), it->first));
    if (hit != it->second.end()) consider(hit->second);
  }
  return best;
}

// Input is checked before the lock. A match whose line is unlinked now answers 409, and the
// subscription reported is the line's current one, not the one it had at the queried time.
Answer Core::reverse(const url::Query& q, const timefmt::Time& now) {
  auto ipText = url::first(q, "ip");
  std::optional<netip::Addr> addr = ipText ? netip::parseAddr(*ipText) : std::nullopt;
  if (!addr) return fail(400, "bad ip");
  std::optional<std::uint16_t> port;
  if (addr->is4()) {
    auto p = url::first(q, "port");
    if (!p || p->empty()) return fail(400, "port required for IPv4");
    if (!(port = parsePort(*p))) return fail(400, "bad port");
  }
  timefmt::Time at = now;
  if (auto t = url::first(q, "at"); t && !t->empty()) {
    auto parsed = timefmt::parseRFC3339(*t);
    if (!parsed) return fail(400, "bad at");
    at = *parsed;
  }

  std::lock_guard lock(mu_);
  const Assignment* a = match(*addr, port, at);
  if (!a) return fail(404, "no mapping");
  const Line& l = lines_.at(a->circuitId);
  const Subscription* s = l.subscription ? findSubscription(*l.subscription) : nullptr;
  if (!s) return fail(409, "no subscriber");

  json::Object sub;
  sub.set("id", Value(s->id));
  sub.set("portal_subscription_id", Value(s->portalId));
  sub.set("tenant", Value(s->tenant));
  json::Object line;
  line.set("tier", Value(l.tier));
  line.set("walled_state", Value(l.walledState));
  line.set("walled_until", optTime(l.walledUntil));
  json::Object o;
  o.set("circuit_id", Value(l.circuitId));
  o.set("subscription", Value(std::move(sub)));
  if (a->v4) {
    o.set("inside_addr", Value(a->insideAddr));
    o.set("public_addr", Value(a->addr.toString()));
    o.set("port_first", Value(static_cast<std::int64_t>(a->portFirst)));
    o.set("port_last", Value(static_cast<std::int64_t>(a->portLast)));
  } else {
    o.set("matched_prefix", Value(prefixText(*a)));
  }
  o.set("assigned_from", Value(timeText(a->from)));
  o.set("assigned_until", optTime(a->until));
  o.set("line", Value(std::move(line)));
  return {200, Value(std::move(o))};
}

std::size_t Core::subscriptionCount() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

std::size_t Core::lineCount() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

// Subscriptions come out in id order from the map and lines in load order; no function here adds
// lines, so lineOrder_ covers them all. walled_until and subscription_id appear only when set, and
// assignments are split into IPv4 and IPv6 lists that keep history order, with prefixes in their
// masked form.
json::Value Core::dump() const {
  std::lock_guard lock(mu_);
  json::Array tiers;
  for (const auto& t : tiers_) tiers.push_back(Value(t));
  json::Array subs;
  for (const auto& [id, s] : subs_) subs.push_back(subscriptionJson(s));
  json::Array lines;
  for (const auto& cid : lineOrder_) {
    const Line& l = lines_.at(cid);
    json::Value v = lineJson(l);
    if (l.walledUntil) v.asObject().set("walled_until", Value(timeText(*l.walledUntil)));
    if (l.subscription) v.asObject().set("subscription_id", Value(*l.subscription));
    lines.push_back(std::move(v));
  }
  json::Array v4, v6;
  for (const auto& a : assignments_) {
    json::Object o;
    o.set("circuit_id", Value(a.circuitId));
    o.set("from", Value(timeText(a.from)));
    if (a.until) o.set("until", Value(timeText(*a.until)));
    if (a.v4) {
      o.set("public_addr", Value(a.addr.toString()));
      o.set("port_first", Value(static_cast<std::int64_t>(a.portFirst)));
      o.set("port_last", Value(static_cast<std::int64_t>(a.portLast)));
      o.set("inside_addr", Value(a.insideAddr));
      v4.push_back(Value(std::move(o)));
    } else {
      o.set("prefix", Value(prefixText(a)));
      v6.push_back(Value(std::move(o)));
    }
  }
  json::Object o;
  o.set("tiers", Value(std::move(tiers)));
  o.set("subscriptions", Value(std::move(subs)));
  o.set("lines", Value(std::move(lines)));
  o.set("ipv4_blocks", Value(std::move(v4)));
  o.set("ipv6_prefixes", Value(std::move(v6)));
  return Value(std::move(o));
}

}  // namespace ostrel::coresim
