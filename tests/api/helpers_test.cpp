// The pure parts of the north side: policy decisions, strict body decoding,
// circuit IDs, membership, the JSON answer form and the capped body.
#include <gtest/gtest.h>

#include "api/api.h"
#include "api/server.h"
#include "harness.h"

namespace ostrel::api {
namespace {

using testing::Recorder;
using testing::StringBody;

// Whenever the second argument is true the state is abuse_ack_pending, whatever the first; only
// with it false does the first argument choose between none and no_service.
TEST(WalledState, AbuseOutweighsInternet) {
  EXPECT_EQ(WalledState(true, false), "none");
  EXPECT_EQ(WalledState(false, false), "no_service");
  EXPECT_EQ(WalledState(true, true), "abuse_ack_pending");
  EXPECT_EQ(WalledState(false, true), "abuse_ack_pending");
}

// The walled state is matched exactly, so "None" with a capital counts as captive while "none" and
// the empty state never do, even with an end time. For abuse_ack_pending the end must lie strictly
// after now: later, one above now in the second field, is captive; now itself or earlier is not.
TEST(Captive, Decision) {
  const timefmt::Time now{1000, 500};
  const timefmt::Time later{1000, 501};
  const timefmt::Time earlier{999, 999999999};
  struct Case {
    std::string_view walled;
    std::optional<timefmt::Time> end;
    bool want;
  } cases[] = {
      {"", std::nullopt, false},          {"none", std::nullopt, false},      {"none", later, false},
      {"None", std::nullopt, true},       {"no_service", std::nullopt, true}, {"not_activated", std::nullopt, true},
      {"abuse_ack_pending", later, true}, {"abuse_ack_pending", now, false},  {"abuse_ack_pending", earlier, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Captive(c.walled, c.end, now), c.want) << c.walled;
  }
}

// Matching is on the first field of each line, byte for byte, with no case folding and no
// trimming, so "abc" and "ABC " miss; an empty list never matches, not even an empty ID.
TEST(MemberLine, ExactBytes) {
  const std::vector<core::Line> lines{{"ABC", "gold", "none"}, {"a/b", "", ""}};
  EXPECT_TRUE(memberLine(lines, "ABC"));
  EXPECT_TRUE(memberLine(lines, "a/b"));
  EXPECT_FALSE(memberLine(lines, "abc"));
  EXPECT_FALSE(memberLine(lines, "ABC "));
  EXPECT_FALSE(memberLine({}, ""));
}

// cidParam reads only the "cid" parameter and percent-decodes it once more: a valid escape turns
// into its byte, a malformed one ("a%zz", a lone "%") stays as written, and '+' is not turned into
// a space; a request with no parameters gives an empty ID.
TEST(CidParam, DecodesOnceMore) {
  // The parameter as the router yields it, and the circuit ID it names.
  const std::pair<std::string, std::string> cases[] = {
      {"a%2Fb", "a/b"}, {"a b", "a b"}, {"a%20b", "a b"}, {"a%zz", "a%zz"}, {"a+b", "a+b"}, {"%", "%"}, {"", ""},
  };
  for (const auto& [param, want] : cases) {
    http::Request r;
    r.params = {{"subID", "x%41"}, {"cid", param}};
    EXPECT_EQ(cidParam(r), want) << param;
  }
  http::Request none;
  EXPECT_EQ(cidParam(none), "");
}

// Folding goes beyond ASCII case, so the multi-byte cases fold to the plain keys, but the folded
// strings must still match in full, so a prefix, an extension or a stray trailing byte fails.
TEST(EqualFold, UnicodeSimpleFolding) {
  EXPECT_TRUE(json::equalFold("TIER", "tier"));
  EXPECT_TRUE(json::equalFold("Abuse_Isolated", "abuse_isolated"));
  EXPECT_TRUE(
      json::equalFold("abu\xC5\xBF"
                      "e_isolated",
                      "abuse_isolated"));  // long s
  EXPECT_TRUE(
      json::equalFold("\xE2\x84\xAA"
                      "ey",
                      "key"));  // Kelvin sign
  EXPECT_FALSE(json::equalFold("tie", "tier"));
  EXPECT_FALSE(json::equalFold("tiers", "tier"));
  EXPECT_FALSE(
      json::equalFold("t\xC3\xAF"
                      "er",
                      "tier"));
  EXPECT_FALSE(json::equalFold("tier\xC5", "tier"));
}

struct DecodeCase {
  std::string body;
  bool ok;
  std::optional<std::string> tier;
  std::string errText = {};
};

// The table fixes the decoder's rules: leading whitespace is skipped; a second value or word after
// the first is trailing data, yet a stray ']' or '}' is accepted; keys match case-insensitively
// and the last duplicate wins across spellings; unknown keys, non-string tiers, arrays, scalars,
// empty, blank and cut-off bodies fail; a top-level null or {} succeeds with tier empty.
TEST(DecodeBody, TierRecord) {
  const DecodeCase cases[] = {
      {"{\"tier\":\"gold\"}\n", true, "gold"},
      {" \t\r\n{\"tier\":\"gold\"}", true, "gold"},
      {"{\"tier\":\"gold\"} x", false, {}, "trailing data"},
      {"{\"tier\":\"gold\"}{\"tier\":\"x\"}", false, {}, "trailing data"},
      {"{\"tier\":\"gold\"}  ]", true, "gold"},
      {"{\"tier\":\"gold\"}}", true, "gold"},
      {"null", true, std::nullopt},
      {"null x", false, {}, "trailing data"},
      {"{\"tier\":null}", true, std::nullopt},
      {"", false, {}},
      {"   ", false, {}},
      {"{\"TIER\":\"gold\"}", true, "gold"},
      {"{\"Tier\":\"gold\"}", true, "gold"},
      {"{\"tier\":\"gold\",\"x\":1}", false, {}},
      {"{\"tier\":5}", false, {}},
      {"{\"tier\":true}", false, {}},
      {"[]", false, {}},
      {"\"gold\"", false, {}},
      {"7", false, {}},
      {"{\"tier\":\"a\",\"tier\":\"b\"}", true, "b"},
      {"{\"tier\":\"a\",\"tier\":null}", true, std::nullopt},
      {"{\"tier\":\"a\",\"TIER\":\"b\"}", true, "b"},
      {"{\"tier\":\"gold\"", false, {}},
      {"{\"tier\":\"go", false, {}},
      {"{}", true, std::nullopt},
  };
  for (const auto& c : cases) {
    TierBody rec;
    auto f = rec.fields();
    // Error is false on success, so !err is the ok flag; decodeBody writes into rec through what
    // fields() returns.
    Error err = decodeBody(c.body, f);
    EXPECT_EQ(!err, c.ok) << c.body << " -> " << err.text();
    if (c.ok) {
      EXPECT_EQ(rec.tier, c.tier) << c.body;
    }
    if (!c.errText.empty()) {
      EXPECT_EQ(err.text(), c.errText) << c.body;
    }
  }
}

// The booleans must be JSON true or false, keys fold case so "ABUSE_isolated" binds, and an empty
// tenant string is decoded as given.
TEST(DecodeBody, BooleanFieldsAndTypes) {
  SubscriptionBody rec;
  auto f = rec.fields();
  ASSERT_FALSE(decodeBody(R"({"tenant":"","internet_active":true,"ABUSE_isolated":false})", f));
  EXPECT_EQ(rec.tenant, "");
  EXPECT_EQ(rec.internetActive, true);
  EXPECT_EQ(rec.abuseIsolated, false);

  const char* bad[] = {
      R"({"tenant":"t","internet_active":"true","abuse_isolated":false})",
      R"({"tenant":1,"internet_active":true,"abuse_isolated":false})",
      R"({"tenant":"t","internet_active":1,"abuse_isolated":false})",
      R"({"tenant":"t","internet_active":true,"abuse_isolated":false,"tier":"x"})",
  };
  for (const char* b : bad) {
    SubscriptionBody r2;
    auto f2 = r2.fields();
    EXPECT_TRUE(decodeBody(b, f2)) << b;
  }
  WallBody wall;
  auto wf = wall.fields();
  // WallBody has no tenant field, so a body that names one is refused as an unknown key.
  EXPECT_TRUE(decodeBody(R"({"internet_active":true,"abuse_isolated":true,"tenant":"t"})", wf));
}

// The object is 15 bytes, handed over 3 at a time: a cap of 16 lets the first 'x' in, which is
// trailing data; a cap of 14 cuts the object short; a negative cap fails at the first byte.
TEST(DecodeStrict, ReadsChunkedBodyUpToTheCap) {
  struct Case {
    std::string body;
    std::int64_t cap;
    bool ok;
  } cases[] = {
      // What follows the cap after a complete object is never seen.
      {"{\"tier\":\"gold\"}" + std::string(100, 'x'), 15, true},
      {"{\"tier\":\"gold\"}" + std::string(100, 'x'), 16, false},
      // An object that does not end within the cap fails.
      {"{\"tier\":\"gold\"}", 14, false},
      {"{\"tier\":\"gold\"}", 15, true},
      {"{\"tier\":\"gold\"}", -1, false},
  };
  for (const auto& c : cases) {
    StringBody inner(c.body, 3);
    cappedBody capped(&inner, c.cap);
    http::Request r;
    r.body = &capped;
    TierBody rec;
    asio::io_context ioc;
    Error err = testing::runOn(ioc, decodeStrict(r, rec));
    EXPECT_EQ(!err, c.ok) << c.cap << " " << err.text();
  }
}

TEST(CappedBody, FailsOnTheReadThatPassesTheCap) {
  asio::io_context ioc;
  // readAll reads at most four times into a buffer of bufSize bytes and stops at the first error,
  // returning the bytes and each read's error code.
  auto readAll = [&](std::string data, std::int64_t cap, std::size_t bufSize) {
    StringBody inner(std::move(data));
    cappedBody capped(&inner, cap);
    std::string got;
    std::vector<http::error_code> errs;
    testing::runVoid(ioc, [&]() -> asio::awaitable<void> {
      std::vector<char> buf(bufSize);
      for (int i = 0; i < 4; ++i) {
        auto [ec, n] = co_await capped.read(buf);
        got.append(buf.data(), n);
        errs.push_back(ec);
        if (ec) break;
      }
    }());
    return std::pair{got, errs};
  };
  {  // exactly the cap reads to its end without failure
    auto [got, errs] = readAll("abcd", 4, 16);
    EXPECT_EQ(got, "abcd");
    EXPECT_EQ(errs.back(), asio::error::eof);
  }
  {  // one byte more: the bytes up to the cap with a failure
    auto [got, errs] = readAll("abcde", 4, 16);
    EXPECT_EQ(got, "abcd");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_TRUE(errs[0]);
    EXPECT_NE(errs[0], asio::error::eof);
  }
  {  // negative cap counts as 0: the first byte fails
    auto [got, errs] = readAll("a", -5, 16);
    EXPECT_EQ(got, "");
    EXPECT_TRUE(errs[0]);
    EXPECT_NE(errs[0], asio::error::eof);
  }
  {  // small reads: the failure comes with the read that passes the cap
    // With a 2-byte buffer and cap 3, the first read gives "ab" cleanly; the second would pass the
    // cap, so it gives only "c" together with the failure.
    auto [got, errs] = readAll("abcdef", 3, 2);
    EXPECT_EQ(got, "abc");
    ASSERT_EQ(errs.size(), 2u);
    EXPECT_FALSE(errs[0]);
    EXPECT_TRUE(errs[1]);
  }
}

TEST(WriteJSON, OneWriteSortedEscaped) {
  Recorder w;
  w.headers.set("Content-Type", "text/plain");
  json::Object o;
  o.set("tenant", "a<b&c>");
  o.set("subscription_id", "S");
  o.set("abuse_isolated", false);
  o.set("n", std::int64_t{3});
  writeJSON(w, 201, json::Value(std::move(o)));
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.writes, 1);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(w.headers.all().size(), 1u);
  EXPECT_EQ(w.body,
            "{\"abuse_isolated\":false,\"n\":3,\"subscription_id\":\"S\",\"tenant\":\"a\\u003cb\\u0026c\\u003e\"}\n");
}

// refuse writes the status and error body whether or not a refusal cell is planted; only when
// r.marks.refusal points somewhere does it store the reason's name there.
TEST(Refuse, RecordsReasonWhenCellPlanted) {
  Recorder w;
  http::Request r;
  refuse(w, r, 404, Refusal::Unlisted, "not found");  // no cell: still answers
  EXPECT_EQ(w.body, "{\"error\":\"not found\"}\n");
  std::string cell;
  r.marks.refusal = &cell;
  Recorder w2;
  refuse(w2, r, 409, Refusal::NotMember, "line not linked to this subscription");
  EXPECT_EQ(cell, "not_member");
  EXPECT_EQ(w2.status, 409);
  EXPECT_EQ(w2.body, "{\"error\":\"line not linked to this subscription\"}\n");
}

}  // namespace
}  // namespace ostrel::api
