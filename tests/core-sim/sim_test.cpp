// The simulator's /v0 API as plain functions: statuses, record shapes, the
// reverse mapping over time, and changes made from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "sim.h"

namespace ostrel::coresim {
namespace {

constexpr const char* kFixture = R"({
  "tiers": ["basic", "gold"],
  "subscriptions": [
    {"id": 1, "portal_subscription_id": "P1", "tenant": "t1", "internet_active": true, "abuse_isolated": false},
    {"id": 2, "portal_subscription_id": "P2", "tenant": "t2", "internet_active": false, "abuse_isolated": false},
    {"id": 3, "portal_subscription_id": "P3", "tenant": "t3", "internet_active": true, "abuse_isolated": true}
  ],
  "lines": [
    {"circuit_id": "a/1", "tier": "basic", "walled_state": "none", "subscription_id": 1},
    {"circuit_id": "spare", "tier": "basic"},
    {"circuit_id": "orphan", "tier": "basic", "walled_state": "none"},
    {"circuit_id": "walled", "tier": "gold", "walled_state": "abuse_ack_pending",
     "walled_until": "2027-01-01T00:00:00Z", "subscription_id": 3}
  ],
  "ipv4_blocks": [
    {"public_addr": "192.0.2.1", "port_first": 1024, "port_last": 2047, "inside_addr": "100.64.0.1",
     "circuit_id": "a/1", "from": "2026-01-01T00:00:00Z", "until": "2026-06-01T00:00:00Z"},
    {"public_addr": "192.0.2.1", "port_first": 1024, "port_last": 2047, "inside_addr": "100.64.0.2",
     "circuit_id": "orphan", "from": "2026-06-01T00:00:00Z"},
    {"public_addr": "192.0.2.9", "port_first": 0, "port_last": 65535, "inside_addr": "100.64.0.9",
     "circuit_id": "walled", "from": "2026-01-01T00:00:00Z"}
  ],
  "ipv6_prefixes": [
    {"prefix": "2001:db8:1::/48", "circuit_id": "a/1", "from": "2026-01-01T00:00:00Z"},
    {"prefix": "2001:db8:1:2::/64", "circuit_id": "orphan", "from": "2026-01-01T00:00:00Z"}
  ]
})";

// A time that fails to parse is reported as a failure and turns into a default Time, so callers go
// on instead of throwing.
timefmt::Time at(const char* s) {
  auto t = timefmt::parseRFC3339(s);
  EXPECT_TRUE(t) << s;
  return t.value_or(timefmt::Time{});
}

// March falls inside a/1's hold on the shared port block; by July the block has passed to orphan.
const timefmt::Time kMarch = at("2026-03-01T00:00:00Z");
const timefmt::Time kJuly = at("2026-07-01T00:00:00Z");

// Parse and create errors are reported without stopping the test, so after one the core returned
// may be unusable.
std::unique_ptr<Core> fixture() {
  auto [d, err] = parseDataSet(kFixture);
  EXPECT_FALSE(err) << err.text();
  auto [core, cerr] = Core::create(std::move(d));
  EXPECT_FALSE(cerr) << cerr.text();
  return std::move(core);
}

// The wanted strings are compared whole, so they follow the key order that json::toString writes.
std::string text(const Answer& a) { return std::to_string(a.status) + " " + json::toString(a.body); }

url::Query query(std::initializer_list<std::pair<std::string, std::string>> q) { return url::Query(q); }

// One call and the exact answer it must give, after the calls before it in
// the same table (the table runs in order on one Core).
struct Step {
  // Printed with a failing step, to tell which one it was.
  const char* name;
  // Takes the Core shared by the whole table and returns its answer.
  std::function<Answer(Core&)> call;
  // Holds the status, a space, then the exact JSON body, as text() writes it.
  std::string want;
};

void runSteps(Core& c, const std::vector<Step>& steps) {
  // EXPECT is used rather than ASSERT, so every step runs and later steps still see the earlier
  // ones' changes.
  for (const auto& s : steps) EXPECT_EQ(text(s.call(c)), s.want) << s.name;
}

TEST(CoreSim, Subscriptions) {
  auto c = fixture();
  // Carries all three required fields; the trailing-bytes step appends to it.
  const std::string body = R"({"abuse_isolated":false,"internet_active":true,"tenant":"x"})";
  // Ids are refused when empty, over 128 bytes, or holding a control byte or DEL; slash and space
  // are fine. Both flags must be JSON booleans, and nothing may follow the object. The fixture
  // holds ids 1 to 3, so the first create gets 4 with 201. Its update keeps 4 and answers 200, and
  // the next create gets 5.
  runSteps(
      *c,
      {
          {"empty id", [&](Core& k) { return k.putSubscription("", body); },
           R"(400 {"error":"invalid portal subscription id"})"},
          {"id over 128 bytes", [&](Core& k) { return k.putSubscription(std::string(129, 'a'), body); },
           R"(400 {"error":"invalid portal subscription id"})"},
          {"control byte", [&](Core& k) { return k.putSubscription("a\x01z", body); },
           R"(400 {"error":"invalid portal subscription id"})"},
          {"DEL byte", [&](Core& k) { return k.putSubscription("a\x7f", body); },
           R"(400 {"error":"invalid portal subscription id"})"},
          {"missing flag", [&](Core& k) { return k.putSubscription("N", R"({"tenant":"x","internet_active":true})"); },
           R"(400 {"error":"tenant, internet_active, abuse_isolated required"})"},
          {"flag as text",
           [&](Core& k) {
             return k.putSubscription("N", R"({"tenant":"x","internet_active":"true","abuse_isolated":false})");
           },
           R"(400 {"error":"tenant, internet_active, abuse_isolated required"})"},
          {"trailing bytes", [&](Core& k) { return k.putSubscription("N", body + "x"); },
           R"(400 {"error":"invalid body"})"},
          {"not an object", [&](Core& k) { return k.putSubscription("N", "[]"); }, R"(400 {"error":"invalid body"})"},
          {"create", [&](Core& k) { return k.putSubscription("a/b c", body); },
           R"(201 {"abuse_isolated":false,"id":4,"internet_active":true,"portal_subscription_id":"a/b c","tenant":"x"})"},
          {"update keeps the number",
           [&](Core& k) {
             // An empty tenant is accepted on update.
             return k.putSubscription("a/b c", R"({"abuse_isolated":true,"internet_active":false,"tenant":""})");
           },
           R"(200 {"abuse_isolated":true,"id":4,"internet_active":false,"portal_subscription_id":"a/b c","tenant":""})"},
          {"128 bytes is fine", [&](Core& k) { return k.putSubscription(std::string(128, 'a'), body); },
           R"(201 {"abuse_isolated":false,"id":5,"internet_active":true,"portal_subscription_id":")" +
               std::string(128, 'a') + R"(","tenant":"x"})"},
          {"read with lines", [](Core& k) { return k.getSubscription("P1"); },
           R"(200 {"lines":[{"circuit_id":"a/1","tier":"basic","walled_state":"none"}],)"
           R"("subscription":{"abuse_isolated":false,"id":1,"internet_active":true,"portal_subscription_id":"P1","tenant":"t1"}})"},
          {"read without lines", [](Core& k) { return k.getSubscription("a/b c"); },
           R"(200 {"lines":[],"subscription":{"abuse_isolated":true,"id":4,"internet_active":false,"portal_subscription_id":"a/b c","tenant":""}})"},
          {"read unknown", [](Core& k) { return k.getSubscription("nope"); },
           R"(404 {"error":"unknown subscription"})"},
      });
}

TEST(CoreSim, LinksAndPolicy) {
  auto c = fixture();
  // subscription_id must be a JSON integer, so "2" and 2.0 are both refused. Linking a line to its
  // own subscription again answers 200; linking it to another's answers 409. Spare has no walled
  // state yet, so it takes no_service from subscription 2, whose internet is off. a/1, later
  // linked to the same subscription, keeps its none. Unlinking twice answers 200 both times. Tiers
  // must match the data set's list exactly, and a policy field left out keeps its value.
  runSteps(
      *c,
      {
          {"link: no body", [](Core& k) { return k.linkLine("spare", ""); }, R"(400 {"error":"invalid body"})"},
          {"link: number as text", [](Core& k) { return k.linkLine("spare", R"({"subscription_id":"2"})"); },
           R"(400 {"error":"subscription_id required"})"},
          {"link: fraction", [](Core& k) { return k.linkLine("spare", R"({"subscription_id":2.0})"); },
           R"(400 {"error":"subscription_id required"})"},
          {"link: unknown line", [](Core& k) { return k.linkLine("nope", R"({"subscription_id":2})"); },
           R"(404 {"error":"unknown line"})"},
          {"link: unknown subscription", [](Core& k) { return k.linkLine("spare", R"({"subscription_id":99})"); },
           R"(404 {"error":"unknown subscription"})"},
          {"link: taken by another", [](Core& k) { return k.linkLine("a/1", R"({"subscription_id":2})"); },
           R"(409 {"error":"line linked to another subscription"})"},
          {"link: again to its own", [](Core& k) { return k.linkLine("a/1", R"({"subscription_id":1})"); },
           R"(200 {"circuit_id":"a/1","tier":"basic","walled_state":"none"})"},
          {"link activates with the subscription's wall",
           [](Core& k) { return k.linkLine("spare", R"({"subscription_id":2})"); },
           R"(200 {"circuit_id":"spare","tier":"basic","walled_state":"no_service"})"},
          {"linked line listed", [](Core& k) { return k.getSubscription("P2"); },
           R"(200 {"lines":[{"circuit_id":"spare","tier":"basic","walled_state":"no_service"}],)"
           R"("subscription":{"abuse_isolated":false,"id":2,"internet_active":false,"portal_subscription_id":"P2","tenant":"t2"}})"},
          {"unlink unknown", [](Core& k) { return k.unlinkLine("nope"); }, R"(404 {"error":"unknown line"})"},
          {"unlink", [](Core& k) { return k.unlinkLine("a/1"); },
           R"(200 {"circuit_id":"a/1","tier":"basic","walled_state":"none"})"},
          {"unlink again", [](Core& k) { return k.unlinkLine("a/1"); },
           R"(200 {"circuit_id":"a/1","tier":"basic","walled_state":"none"})"},
          {"unlinked line gone from the list", [](Core& k) { return k.getSubscription("P1"); },
           R"(200 {"lines":[],"subscription":{"abuse_isolated":false,"id":1,"internet_active":true,"portal_subscription_id":"P1","tenant":"t1"}})"},
          {"now free for another", [](Core& k) { return k.linkLine("a/1", R"({"subscription_id":2})"); },
           R"(200 {"circuit_id":"a/1","tier":"basic","walled_state":"none"})"},
          {"policy: unknown tier", [](Core& k) { return k.putPolicy("a/1", R"({"tier":"platinum"})"); },
           R"(400 {"error":"unknown tier"})"},
          {"policy: tier is case-sensitive", [](Core& k) { return k.putPolicy("a/1", R"({"tier":"Gold"})"); },
           R"(400 {"error":"unknown tier"})"},
          {"policy: unknown line", [](Core& k) { return k.putPolicy("nope", R"({"tier":"gold"})"); },
           R"(404 {"error":"unknown line"})"},
          {"policy: empty walled state", [](Core& k) { return k.putPolicy("a/1", R"({"walled_state":""})"); },
           R"(400 {"error":"walled_state must be a non-empty string"})"},
          {"policy: tier only", [](Core& k) { return k.putPolicy("a/1", R"({"tier":"gold"})"); },
           R"(200 {"circuit_id":"a/1","tier":"gold","walled_state":"none"})"},
          {"policy: walled state only keeps the tier",
           [](Core& k) { return k.putPolicy("a/1", R"({"walled_state":"no_service"})"); },
           R"(200 {"circuit_id":"a/1","tier":"gold","walled_state":"no_service"})"},
          {"policy: empty object changes nothing", [](Core& k) { return k.putPolicy("a/1", "{}"); },
           R"(200 {"circuit_id":"a/1","tier":"gold","walled_state":"no_service"})"},
      });
}

TEST(CoreSim, LineStatusFollowsTheHistory) {
  auto c = fixture();
  // In March the IPv4 lease shows the inside address, and the public endpoint adds the port block.
  // The /64 inside the /48 belongs to orphan and is not listed.
  EXPECT_EQ(
      text(c->lineStatus("a/1", kMarch)),
      R"(200 {"leases":[{"address":"100.64.0.1","kind":"ipv4","since":"2026-01-01T00:00:00Z"},)"
      R"({"kind":"ipv6_prefix","prefix":"2001:db8:1::/48","since":"2026-01-01T00:00:00Z"}],)"
      R"("public_endpoint":{"ipv4":"192.0.2.1","ipv6_prefix":"2001:db8:1::/48","port_first":1024,"port_last":2047}})");
  // In July the port block belongs to another line.
  EXPECT_EQ(text(c->lineStatus("a/1", kJuly)),
            R"(200 {"leases":[{"kind":"ipv6_prefix","prefix":"2001:db8:1::/48","since":"2026-01-01T00:00:00Z"}],)"
            R"("public_endpoint":{"ipv6_prefix":"2001:db8:1::/48"}})");
  // A known line with no addresses answers 200 with an empty list and a null endpoint, not 404.
  EXPECT_EQ(text(c->lineStatus("spare", kJuly)), R"(200 {"leases":[],"public_endpoint":null})");
  EXPECT_EQ(text(c->lineStatus("nope", kJuly)), R"(404 {"error":"unknown line"})");
}

TEST(CoreSim, ReverseMapping) {
  auto c = fixture();
  const std::string a1March =
      R"(200 {"assigned_from":"2026-01-01T00:00:00Z","assigned_until":"2026-06-01T00:00:00Z","circuit_id":"a/1",)"
      R"("inside_addr":"100.64.0.1","line":{"tier":"basic","walled_state":"none","walled_until":null},)"
      R"("port_first":1024,"port_last":2047,"public_addr":"192.0.2.1",)"
      R"("subscription":{"id":1,"portal_subscription_id":"P1","tenant":"t1"}})";
  struct Case {
    url::Query q;
    // Used by reverse when the query has no at.
    timefmt::Time now;
    std::string want;
  };
  // A missing ip or a zero-padded octet is a bad ip. IPv4 needs a non-empty port in 0-65535, and
  // at must carry a time of day. The answer is 404 when no block covers the address at that time,
  // and 409 when one does but its line has no subscription, as orphan's does from June.
  // 01:00+01:00 is midnight UTC on March 1. 23:59:59.999Z on May 31 is still a/1's, since June 1
  // itself starts orphan's hold. Ports 1024 and 2047 are both inside.
  const std::vector<Case> cases = {
      {query({}), kMarch, R"(400 {"error":"bad ip"})"},
      {query({{"ip", "192.0.2.01"}, {"port", "1500"}}), kMarch, R"(400 {"error":"bad ip"})"},
      {query({{"ip", "192.0.2.1"}}), kMarch, R"(400 {"error":"port required for IPv4"})"},
      {query({{"ip", "192.0.2.1"}, {"port", ""}}), kMarch, R"(400 {"error":"port required for IPv4"})"},
      {query({{"ip", "192.0.2.1"}, {"port", "65536"}}), kMarch, R"(400 {"error":"bad port"})"},
      {query({{"ip", "192.0.2.1"}, {"port", "-1"}}), kMarch, R"(400 {"error":"bad port"})"},
      {query({{"ip", "192.0.2.1"}, {"port", "1500"}, {"at", "2026-03-01"}}), kMarch, R"(400 {"error":"bad at"})"},
      // "now" decides when no time is given.
      {query({{"ip", "192.0.2.1"}, {"port", "1500"}}), kMarch, a1March},
      {query({{"ip", "192.0.2.1"}, {"port", "1500"}}), kJuly, R"(409 {"error":"no subscriber"})"},
      // "at" wins over "now"; the end of an assignment is exclusive.
      {query({{"at", "2026-03-01T01:00:00+01:00"}, {"ip", "192.0.2.1"}, {"port", "1024"}}), kJuly, a1March},
      {query({{"at", "2026-05-31T23:59:59.999Z"}, {"ip", "192.0.2.1"}, {"port", "2047"}}), kJuly, a1March},
      {query({{"at", "2026-06-01T00:00:00Z"}, {"ip", "192.0.2.1"}, {"port", "1500"}}), kMarch,
       R"(409 {"error":"no subscriber"})"},
      {query({{"at", "2025-12-31T23:59:59Z"}, {"ip", "192.0.2.1"}, {"port", "1500"}}), kMarch,
       R"(404 {"error":"no mapping"})"},
      {query({{"ip", "192.0.2.1"}, {"port", "2048"}}), kMarch, R"(404 {"error":"no mapping"})"},
      {query({{"ip", "192.0.2.2"}, {"port", "1500"}}), kMarch, R"(404 {"error":"no mapping"})"},
      // IPv6: the port is not looked at; the longest prefix wins.
      {query({{"ip", "2001:db8:1:ffff::5"}, {"port", "9"}}), kMarch,
       R"(200 {"assigned_from":"2026-01-01T00:00:00Z","assigned_until":null,"circuit_id":"a/1",)"
       R"("line":{"tier":"basic","walled_state":"none","walled_until":null},"matched_prefix":"2001:db8:1::/48",)"
       R"("subscription":{"id":1,"portal_subscription_id":"P1","tenant":"t1"}})"},
      {query({{"ip", "2001:db8:1:2::5"}}), kMarch, R"(409 {"error":"no subscriber"})"},
      {query({{"ip", "2001:db8:2::1"}}), kMarch, R"(404 {"error":"no mapping"})"},
      {query({{"ip", "::ffff:192.0.2.1"}}), kMarch, R"(404 {"error":"no mapping"})"},
      // The line's wall and its end reach the captive-portal side.
      {query({{"ip", "192.0.2.9"}, {"port", "0"}}), kMarch,
       R"(200 {"assigned_from":"2026-01-01T00:00:00Z","assigned_until":null,"circuit_id":"walled","inside_addr":"100.64.0.9",)"
       R"("line":{"tier":"gold","walled_state":"abuse_ack_pending","walled_until":"2027-01-01T00:00:00Z"},)"
       R"("port_first":0,"port_last":65535,"public_addr":"192.0.2.9",)"
       R"("subscription":{"id":3,"portal_subscription_id":"P3","tenant":"t3"}})"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(text(c->reverse(k.q, k.now)), k.want) << url::encodeQuery(k.q);
  }

  // Linking the unlinked line gives its addresses a subscriber.
  ASSERT_EQ(c->linkLine("orphan", R"({"subscription_id":2})").status, 200);
  // The July lookup that gave 409 above now finds orphan linked to subscription 2.
  Answer a = c->reverse(query({{"ip", "192.0.2.1"}, {"port", "1500"}}), kJuly);
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(json::toString(a.body).find(R"("portal_subscription_id":"P2")"), std::string::npos);

  // A wall set with an end time shows it; a new walled state without one clears it.
  ASSERT_EQ(c->putPolicy("walled", R"({"walled_state":"no_service"})").status, 200);
  // The fixture's walled_until of 2027 is dropped, because this change gives none.
  EXPECT_NE(json::toString(c->reverse(query({{"ip", "192.0.2.9"}, {"port", "1"}}), kMarch).body)
                .find(R"("walled_state":"no_service","walled_until":null)"),
            std::string::npos);
  // 2030-01-01T00:00:00+02:00 is stored and shown in UTC as 2029-12-31T22:00:00Z.
  ASSERT_EQ(c->putPolicy("walled", R"({"walled_state":"x","walled_until":"2030-01-01T00:00:00+02:00"})").status, 200);
  EXPECT_NE(json::toString(c->reverse(query({{"ip", "192.0.2.9"}, {"port", "1"}}), kMarch).body)
                .find(R"("walled_until":"2029-12-31T22:00:00Z")"),
            std::string::npos);
  // A walled_until that is not RFC 3339 is refused.
  EXPECT_EQ(c->putPolicy("walled", R"({"walled_until":"soon"})").status, 400);
}

TEST(CoreSim, DataSetErrors) {
  struct Case {
    const char* text;
    const char* wantInError;
  };
  const std::vector<Case> cases = {
      {"[]", "not a JSON object"},
      {R"({"lines":{}})", "lines: not a list"},
      {R"({"lines":[{"tier":"basic"}]})", "lines[0].circuit_id: missing"},
      {R"({"lines":[{"circuit_id":"x","tier":"basic","subscription_id":1.5}]})",
       "lines[0].subscription_id: not an integer"},
      {R"({"subscriptions":[{"id":1,"portal_subscription_id":"P","internet_active":1,"abuse_isolated":false}]})",
       "subscriptions[0].internet_active: not a boolean"},
      {R"({"ipv4_blocks":[{"public_addr":"2001:db8::1","port_first":1,"port_last":2,"inside_addr":"x","circuit_id":"c","from":"2026-01-01T00:00:00Z"}]})",
       "ipv4_blocks[0].public_addr: not an IPv4 address"},
      {R"({"ipv4_blocks":[{"public_addr":"192.0.2.1","port_first":1,"port_last":65536,"inside_addr":"x","circuit_id":"c","from":"2026-01-01T00:00:00Z"}]})",
       "ipv4_blocks[0].port_last: not a port"},
      {R"({"ipv6_prefixes":[{"prefix":"2001:db8::/129","circuit_id":"c","from":"2026-01-01T00:00:00Z"}]})",
       "ipv6_prefixes[0].prefix: not an IPv6 prefix"},
      {R"({"ipv6_prefixes":[{"prefix":"2001:db8::/48","circuit_id":"c","from":"yesterday"}]})",
       "ipv6_prefixes[0].from: not an RFC 3339 time"},
  };
  // parseDataSet alone refuses these. The error names the field by its path, as in
  // lines[0].circuit_id, and only part of its text is compared.
  for (const auto& k : cases) {
    auto r = parseDataSet(k.text);
    ASSERT_TRUE(r.err) << k.text;
    EXPECT_NE(r.err.text().find(k.wantInError), std::string::npos) << r.err.text();
  }

  // Well-formed, but inconsistent.
  const std::vector<Case> inconsistent = {
      {R"({"lines":[{"circuit_id":"x","tier":"gold"}]})", "unknown tier gold"},
      {R"({"lines":[{"circuit_id":"x","tier":"basic"},{"circuit_id":"x","tier":"basic"}]})", "line x: given twice"},
      {R"({"lines":[{"circuit_id":"x","tier":"basic","subscription_id":7}]})", "unknown subscription_id 7"},
      {R"({"subscriptions":[{"id":1,"portal_subscription_id":"P","internet_active":true,"abuse_isolated":false},
                            {"id":2,"portal_subscription_id":"P","internet_active":true,"abuse_isolated":false}]})",
       "portal_subscription_id P: given twice"},
      {R"({"ipv6_prefixes":[{"prefix":"2001:db8::/48","circuit_id":"c","from":"2026-01-01T00:00:00Z"}]})",
       "unknown circuit_id"},
      {R"({"lines":[{"circuit_id":"c","tier":"basic"}],
           "ipv6_prefixes":[{"prefix":"2001:db8::/48","circuit_id":"c","from":"2026-01-01T00:00:00Z","until":"2026-01-01T00:00:00Z"}]})",
       "until is not after from"},
  };
  // These parse, and only Core::create refuses them, after checking records against each other:
  // tiers, duplicate circuits and portal ids, references to unknown subscriptions or circuits, and
  // an until equal to from.
  for (const auto& k : inconsistent) {
    auto [d, err] = parseDataSet(k.text);
    ASSERT_FALSE(err) << err.text();
    auto r = Core::create(std::move(d));
    ASSERT_TRUE(r.err) << k.text;
    EXPECT_NE(r.err.text().find(k.wantInError), std::string::npos) << r.err.text();
  }
}

// Compares data sets by the state a Core dumps from them; gives an empty string if no core came
// back.
std::string dumpOf(DataSet d) {
  auto [c, err] = Core::create(std::move(d));
  EXPECT_FALSE(err) << err.text();
  return c ? json::toString(c->dump()) : std::string();
}

TEST(CoreSim, SyntheticDataSet) {
  auto [c, err] = Core::create(synthetic(400));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(c->subscriptionCount(), 200u);
  EXPECT_EQ(c->lineCount(), 401u);  // and the loopback line

  // Writing the state and reading it back gives the same state.
  std::string once = json::toString(c->dump());
  // The dump parses back into a data set whose own dump is the same text.
  auto [again, perr] = parseDataSet(once);
  ASSERT_FALSE(perr) << perr.text();
  EXPECT_EQ(dumpOf(std::move(again)), once);

  // Line 0 had the second port block in the first epoch; line 1 has it now.
  auto q = query({{"ip", "198.18.0.1"}, {"port", "3072"}});
  // Blocks are 2048 ports from 1024, so port 3072 opens the second block; with no at, July
  // decides.
  EXPECT_NE(json::toString(c->reverse(q, kJuly).body).find(R"("circuit_id":"olt-01/1/1/2")"), std::string::npos);
  q.emplace_back("at", "2026-03-01T00:00:00Z");
  EXPECT_NE(json::toString(c->reverse(q, kJuly).body).find(R"("circuit_id":"olt-01/1/1/1")"), std::string::npos);
  // Line 8 is up but unlinked; line 9 is a spare without addresses.
  EXPECT_EQ(c->reverse(query({{"ip", "198.18.0.1"}, {"port", std::to_string(1024 + 8 * 2048)}}), kJuly).status, 409);
  EXPECT_EQ(c->reverse(query({{"ip", "198.18.0.1"}, {"port", std::to_string(1024 + 9 * 2048)}}), kJuly).status, 404);
  // Every address of the local machine maps to the loopback line.
  EXPECT_EQ(c->reverse(query({{"ip", "127.0.0.1"}, {"port", "65535"}}), timefmt::now()).status, 409);
  EXPECT_EQ(c->reverse(query({{"ip", "::1"}}), timefmt::now()).status, 409);
}

TEST(CoreSim, CommittedSampleIsTheGeneratorsOutput) {
  // The environment must name the source tree. The file under it is compared by dumped state, so
  // its formatting does not matter.
  const char* src = std::getenv("OSTREL_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::ifstream in(std::string(src) + "/tools/core-sim/sample-data.json");
  ASSERT_TRUE(in) << "sample-data.json missing";
  std::stringstream file;
  file << in.rdbuf();
  auto [d, err] = parseDataSet(file.str());
  ASSERT_FALSE(err) << err.text();
  // A mismatch prints the command that rewrites the file from the generator.
  EXPECT_EQ(dumpOf(std::move(d)), dumpOf(synthetic(400)))
      << "regenerate: ostreld-core-sim -synthetic 400 -dump > tools/core-sim/sample-data.json";
}

TEST(CoreSim, ConcurrentChangesAreSerialised) {
  auto [c, err] = Core::create(synthetic(200));
  ASSERT_FALSE(err) << err.text();
  // The spare lines (every tenth, from 9) are unlinked: eight threads race to
  // link each of them to a subscription of their own.
  std::vector<std::string> spares;
  // A second synthetic(200) is read for the list, so the generator must give the same lines each
  // time.
  for (const auto& l : synthetic(200).lines) {
    if (!l.subscription && l.walledState == kNotActivated) spares.push_back(l.circuitId);
  }
  ASSERT_EQ(spares.size(), 20u);
  constexpr int kThreads = 8;
  std::atomic<int> won{0}, lost{0}, other{0}, created{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread links to its own subscription, t + 1, so a line it loses is held by another
      // and answers 409.
      std::string body = R"({"subscription_id":)" + std::to_string(t + 1) + "}";
      for (const auto& cid : spares) {
        // 200 counts as a win and 409 as a loss; anything else is counted apart and must not
        // happen.
        int s = c->linkLine(cid, body).status;
        (s == 200 ? won : s == 409 ? lost : other)++;
      }
      // All threads also create the same new subscription.
      if (c->putSubscription("race", R"({"tenant":"r","internet_active":true,"abuse_isolated":false})").status == 201)
        created++;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(other.load(), 0);
  // Exactly one thread wins each spare: 20 wins and 20 * 7 = 140 losses.
  EXPECT_EQ(won.load(), static_cast<int>(spares.size()));
  EXPECT_EQ(lost.load(), static_cast<int>(spares.size()) * (kThreads - 1));
  // Of eight puts of the same new id, exactly one may create it with 201.
  EXPECT_EQ(created.load(), 1);

  // Every spare sits in exactly one subscription's list.
  std::size_t listed = 0;
  for (int t = 1; t <= kThreads; ++t) {
    char id[16];
    // The thread for subscription t is looked up by this form of portal id, S-000001 for t = 1.
    std::snprintf(id, sizeof id, "S-%06d", t);
    Answer a = c->getSubscription(id);
    ASSERT_EQ(a.status, 200);
    for (const auto& l : a.body.asObject().find("lines")->asArray()) {
      const std::string& cid = l.asObject().find("circuit_id")->asString();
      listed += std::count(spares.begin(), spares.end(), cid);
    }
  }
  // Twenty hits over eight lists means no spare is listed twice or missed, given each was won
  // once.
  EXPECT_EQ(listed, spares.size());
}

}  // namespace
}  // namespace ostrel::coresim
