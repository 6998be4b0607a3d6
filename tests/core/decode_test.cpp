/*
 * Checks how JSON text becomes core records. Each test parses a literal, hands the value to one
 * decoder and compares the fields, or only the error where decoding must fail. The tables pin down
 * several rules: keys match fields case-insensitively and the last duplicate wins; null usually
 * leaves a field as it was; integers must be exact and fit in 64 bits; only an object or a
 * top-level null is accepted. Free-form objects keep every key as given and hold every number as a
 * double.
 */
#include <gtest/gtest.h>

#include "core/decode.h"

namespace ostrel::core {
namespace {

// Reports a parse failure as a test failure but still returns the value, so the decoder is always
// reached with something.
json::Value parse(std::string_view text) {
  json::Parsed p = json::parseFirst(text);
  EXPECT_FALSE(p.err) << text << ": " << p.err.text();
  return p.value;
}

// Key names are compared without regard to case ("INTERNET_ACTIVE" fills InternetActive), and a
// repeated key overwrites the earlier one in either spelling, so {"id":1,"Id":2} yields 2. Keys
// containing non-ASCII bytes match no field. A null tenant keeps the earlier "a", but a null
// portal id empties the optional. An empty string still counts as present. Integers must be exact
// integers within int64: 7.0, 1e2 and 2^63 are all refused.
TEST(CoreDecode, Subscription) {
  struct Case {
    const char* json;
    bool ok;
    std::int64_t id;
    std::optional<std::string> portal;
    std::string tenant;
    bool ia, ai;
  };
  const std::vector<Case> cases = {
      {R"({"id":7,"portal_subscription_id":"P","tenant":"t","internet_active":true,"abuse_isolated":false})", true, 7,
       "P", "t", true, false},
      {R"({"ID":7,"Tenant":"x","INTERNET_ACTIVE":true,"Abuse_Isolated":true,"Portal_Subscription_ID":"q"})", true, 7,
       "q", "x", true, true},
      {R"({"id":1,"Id":2})", true, 2, {}, "", false, false},
      {R"({"Id":2,"id":1})", true, 1, {}, "", false, false},
      {"{\"\xc5\xbf"
       "ubscription\":1,\"ten\xc5\xbf"
       "nt\":\"x\",\"tenant\xe2\x84\xaa\":\"y\"}",
       true,
       0,
       {},
       "",
       false,
       false},
      {"{\"tenan\xc5\xbf\":\"no\",\"internet_active\":true}", true, 0, {}, "", true, false},
      {"{\"abu\xc5\xbf"
       "e_isolated\":true}",
       true,
       0,
       {},
       "",
       false,
       true},
      {R"({"id":9223372036854775807})", true, INT64_MAX, {}, "", false, false},
      {R"({"id":-9223372036854775808})", true, INT64_MIN, {}, "", false, false},
      {R"({"id":null,"tenant":null,"internet_active":null,"portal_subscription_id":null})",
       true,
       0,
       {},
       "",
       false,
       false},
      {R"({"tenant":"a","tenant":null})", true, 0, {}, "a", false, false},
      {R"({"portal_subscription_id":"a","portal_subscription_id":null})", true, 0, {}, "", false, false},
      {R"({"portal_subscription_id":""})", true, 0, "", "", false, false},
      {R"({"unknown":[1,{"x":null}],"id":3})", true, 3, {}, "", false, false},
      {"null", true, 0, {}, "", false, false},
      {R"({"id":7.0})", false, 0, {}, "", false, false},
      {R"({"id":1e2})", false, 0, {}, "", false, false},
      {R"({"id":"7"})", false, 0, {}, "", false, false},
      {R"({"id":9223372036854775808})", false, 0, {}, "", false, false},
      {R"({"id":true})", false, 0, {}, "", false, false},
      {R"({"internet_active":"true"})", false, 0, {}, "", false, false},
      {R"({"abuse_isolated":1})", false, 0, {}, "", false, false},
      {R"({"tenant":5})", false, 0, {}, "", false, false},
      {R"({"portal_subscription_id":5})", false, 0, {}, "", false, false},
      {"[]", false, 0, {}, "", false, false},
      {R"("x")", false, 0, {}, "", false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    // A fresh record for every case, so the untouched fields can be compared with the defaults in
    // the table.
    Subscription s;
    Error err = decodeSubscription(parse(tc.json), s);
    EXPECT_EQ(err.ok(), tc.ok) << err.text();
    // A failed decode may leave some fields set, so only successes are compared.
    if (!tc.ok) continue;
    EXPECT_EQ(s.ID, tc.id);
    EXPECT_EQ(s.PortalID, tc.portal);
    EXPECT_EQ(s.Tenant, tc.tenant);
    EXPECT_EQ(s.InternetActive, tc.ia);
    EXPECT_EQ(s.AbuseIsolated, tc.ai);
  }
}

// Keys are applied in the order they appear: tenant comes first and is kept, while the badly typed
// id fails and leaves ID at 0.
TEST(CoreDecode, PartlyFilledOnWrongType) {
  Subscription s;
  Error err = decodeSubscription(parse(R"({"tenant":"t","id":"7","internet_active":true})"), s);
  EXPECT_TRUE(err);
  EXPECT_EQ(s.Tenant, "t");
  EXPECT_EQ(s.ID, 0);
}

// The subscription object decodes into s and each element of lines into one Line. A null element
// gives a default Line with an empty circuit id. Unlike tenant, a later "lines":null empties the
// list. "Subscription" and "subscription" both fill the same record without resetting it, so the
// id from the first object survives. Errors in any element, including a non-string tier, fail the
// whole envelope.
TEST(CoreDecode, Envelope) {
  struct Case {
    const char* json;
    bool ok;
    std::int64_t id;
    std::vector<std::string> circuits;
  };
  const std::vector<Case> cases = {
      {R"({"subscription":{"id":5},"lines":[{"circuit_id":"A"},{"circuit_id":"B"}]})", true, 5, {"A", "B"}},
      {R"({"subscription":{"id":5},"lines":null})", true, 5, {}},
      {R"({"subscription":{"id":5}})", true, 5, {}},
      {R"({"lines":[{"circuit_id":"A"}]})", true, 0, {"A"}},
      {R"({"subscription":null,"lines":[]})", true, 0, {}},
      {R"({"lines":[{"circuit_id":"A"}],"lines":[{"circuit_id":"B"}]})", true, 0, {"B"}},
      {R"({"lines":[{"circuit_id":"A"}],"lines":null})", true, 0, {}},
      {R"({"lines":[null,{"circuit_id":"C"}]})", true, 0, {"", "C"}},
      {R"({"Subscription":{"id":1},"subscription":{"tenant":"x"},"LINES":[{"Circuit_Id":"D"}]})", true, 1, {"D"}},
      {"null", true, 0, {}},
      {R"({"subscription":{"id":7.0}})", false, 0, {}},
      {R"({"subscription":{"id":"7"}})", false, 0, {}},
      {R"({"subscription":[]})", false, 0, {}},
      {R"({"lines":{}})", false, 0, {}},
      {R"({"lines":[1]})", false, 0, {}},
      {R"({"lines":["A"]})", false, 0, {}},
      {R"({"lines":[{"tier":3}]})", false, 0, {}},
      {"[]", false, 0, {}},
  };
  // Every case gets a new record and an empty vector, so leftover lines cannot reach the circuit
  // list.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    Subscription s;
    std::vector<Line> lines;
    Error err = decodeEnvelope(parse(tc.json), s, lines);
    EXPECT_EQ(err.ok(), tc.ok) << err.text();
    if (!tc.ok) continue;
    EXPECT_EQ(s.ID, tc.id);
    std::vector<std::string> got;
    for (const auto& l : lines) got.push_back(l.CircuitID);
    EXPECT_EQ(got, tc.circuits);
  }
  Subscription s;
  std::vector<Line> lines;
  // A falsy Error means success; the two objects are merged field by field into s.
  ASSERT_FALSE(decodeEnvelope(parse(R"({"subscription":{"id":1},"subscription":{"tenant":"x"}})"), s, lines));
  EXPECT_EQ(s.ID, 1);  // a second object fills the same record
  EXPECT_EQ(s.Tenant, "x");
}

// The same Line is reused across calls, so what is left from one decode shows through in the next.
TEST(CoreDecode, Line) {
  Line l;
  ASSERT_FALSE(decodeLine(parse(R"({"circuit_id":"c","tier":"t","walled_state":"w","x":1})"), l));
  EXPECT_EQ(l.CircuitID, "c");
  EXPECT_EQ(l.Tier, "t");
  EXPECT_EQ(l.WalledState, "w");
  // Walled_State and walled_state name one field; the null that follows leaves "v" in place.
  ASSERT_FALSE(decodeLine(parse(R"({"Walled_State":"v","walled_state":null})"), l));
  EXPECT_EQ(l.WalledState, "v");
  EXPECT_TRUE(decodeLine(parse(R"({"walled_state":false})"), l));
  EXPECT_TRUE(decodeLine(parse("1"), l));
}

// The object starts with a "stale" entry, and no output contains it, so a successful decode
// replaces the whole contents. Numbers become doubles: 9007199254740993 (2^53+1) rounds to 2^53,
// and 2.50 is written as 2.5. Keys come back in sorted order, and "Key" and "key" stay separate. A
// number that overflows a double, such as 1e400, fails even when it is nested.
TEST(CoreDecode, FreeForm) {
  struct Case {
    const char* json;
    bool ok;
    const char* written;  // the decoded object written back
  };
  const std::vector<Case> cases = {
      {"null", true, "{}"},
      {"{}", true, "{}"},
      {R"({"a":9007199254740993})", true, R"({"a":9007199254740992})"},
      {R"({"a":[1,{"b":2.50}],"s":"x","t":true,"n":null})", true, R"({"a":[1,{"b":2.5}],"n":null,"s":"x","t":true})"},
      {R"({"n":-0,"e":1E3,"big":1e300})", true, R"({"big":1e+300,"e":1000,"n":-0})"},
      {R"({"Key":1,"key":2})", true, R"({"Key":1,"key":2})"},
      {R"({"a":1e400})", false, nullptr},
      {R"({"a":[1,-1e999]})", false, nullptr},
      {"[]", false, nullptr},
      {R"("x")", false, nullptr},
      {"1", false, nullptr},
      {"true", false, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    json::Object o;
    o.append("stale", json::Value(true));
    Error err = decodeFreeForm(parse(tc.json), o);
    EXPECT_EQ(err.ok(), tc.ok) << err.text();
    if (tc.ok) {
      EXPECT_EQ(json::toString(json::Value(o)), tc.written);
    }
  }
  json::Object o;
  ASSERT_FALSE(decodeFreeForm(parse(R"({"a":[3],"b":{"c":4}})"), o));
  // Even the integer literals 3 and 4 are stored with the Double kind.
  EXPECT_EQ(o.find("a")->asArray()[0].kind(), json::Value::Kind::Double);
  EXPECT_EQ(o.find("b")->asObject().find("c")->kind(), json::Value::Kind::Double);
  EXPECT_EQ(o.find("b")->asObject().find("c")->asDouble(), 4.0);
}

}  // namespace
}  // namespace ostrel::core
