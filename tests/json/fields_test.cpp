/*
 * Tests decodeFields, which fills a record's members from a JSON object by matching its keys
 * against a table of Field entries. Rec supplies that table on each decode call, and a Rules value
 * supplies the record's name, whether unknown keys are an error, and the callbacks that build
 * error texts. Here those callbacks write "field/want" and "unknown key", so each test can compare
 * the exact text. The cases cover key matching, null and missing values, wrong types, and unknown
 * keys.
 */
#include "json/fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "parse_ok.h"

namespace ostrel::json {
namespace {

// Gives the type name used after the slash in wrongType's text; the trailing "?" is reached only
// for a value outside the listed enumerators.
const char* typeName(FieldType t) {
  switch (t) {
    case FieldType::Object: return "object";
    case FieldType::Bool: return "bool";
    case FieldType::String: return "string";
    case FieldType::Int64: return "int64";
  }
  return "?";
}

// Failure texts that show what the decoder passed: "field/want".
Error wrongType(std::string_view field, FieldType want, const Value&) {
  return Error::make(std::string(field) + "/" + typeName(want));
}
Error unknownKey(std::string_view key) { return Error::make("unknown " + std::string(key)); }

// The two rule sets differ only in refuseUnknown; "rec" is the name reported when the decoded
// value is not an object at all, as in the "rec/object" cases.
constexpr Rules kIgnore{.record = "rec", .wrongType = wrongType, .unknownKey = unknownKey};
constexpr Rules kRefuse{.record = "rec", .refuseUnknown = true, .wrongType = wrongType, .unknownKey = unknownKey};

// status and Status differ only in case, which lets the tests tell an exact key match from a
// folded one.
struct Rec {
  std::string status;
  std::string Status;
  std::string kind;
  bool flag = false;
  std::int64_t n = 0;
  std::optional<bool> maybe;
  std::optional<std::string> note;
  std::vector<std::string> seen;  // every value the custom field was given

  // The table is built on every call from this instance's member addresses, so decodeFields writes
  // straight into this Rec.
  Error decode(const Value& v, const Rules& rules) {
    const Field fields[] = {
        {"status", &status}, {"Status", &Status}, {"kind", &kind}, {"flag", &flag},
        {"n", &n},           {"maybe", &maybe},   {"note", &note}, Field::with<see>("seen", &seen),
    };
    return decodeFields(v, fields, rules);
  }
  // Custom decoder wired in through Field::with; it records the value's written text and returns
  // an empty Error, which counts as success.
  static Error see(const Value& v, std::vector<std::string>& seen) {
    seen.push_back(toString(v));
    return {};
  }
};

// For each key an exact name wins, then the first field whose name matches after folding; a later
// key that lands on the same field overwrites it. In the last case STATUS folds to status and sets
// "a", the exact status then sets "b", and Status sets "c".
TEST(JsonFields, KeysMatchExactlyThenFoldedLaterKeyCounts) {
  struct Case {
    std::string json;
    std::string status, Status, kind;
  } cases[] = {
      {R"({"status":"a"})", "a", "", ""},
      {R"({"Status":"a"})", "", "a", ""},            // the exact name beats a folded one listed first
      {R"({"STATUS":"a"})", "a", "", ""},            // folded: the first field that matches
      {"{\"\xC5\xBFtatus\":\"a\"}", "a", "", ""},    // U+017F long s
      {"{\"\xE2\x84\xAAind\":\"k\"}", "", "", "k"},  // U+212A Kelvin sign
      {"{\"k\xC4\xB1nd\":\"k\"}", "", "", ""},       // U+0131 dotless i folds to nothing in ASCII
      {R"({"kinds":"k","kin":"k"})", "", "", ""},
      {R"({"status":"a","STATUS":"b"})", "b", "", ""},
      {R"({"STATUS":"a","status":"b","Status":"c"})", "b", "c", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Rec r;
    // A default Error converts to false, so ASSERT_FALSE here means the decode succeeded.
    ASSERT_FALSE(r.decode(parseOk(c.json), kIgnore));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.kind, c.kind);
  }
}

TEST(JsonFields, NullMissingAndValues) {
  Rec r;
  // The int64 lower bound must read without overflow into the Int64 member.
  ASSERT_FALSE(r.decode(parseOk(R"({"flag":true,"n":-9223372036854775808,"maybe":false,"note":"x"})"), kIgnore));
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.n, INT64_MIN);
  EXPECT_EQ(r.maybe, false);
  EXPECT_EQ(r.note, "x");
  EXPECT_EQ(r.status, "");
  // null leaves a plain member as it is and empties an optional one.
  ASSERT_FALSE(r.decode(parseOk(R"({"flag":null,"n":null,"maybe":null,"note":null})"), kIgnore));
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.n, INT64_MIN);
  EXPECT_EQ(r.maybe, std::nullopt);
  EXPECT_EQ(r.note, std::nullopt);
  // A custom field is given every value, null included.
  ASSERT_FALSE(r.decode(parseOk(R"({"seen":null,"seen":[1,{"a":2}]})"), kIgnore));
  EXPECT_EQ(r.seen, (std::vector<std::string>{"null", R"([1,{"a":2}])"}));
  // Built values: an Int member counts as an integer, a Double does not.
  Object o;
  o.append("n", Value(std::int64_t{5}));
  ASSERT_FALSE(r.decode(Value(o), kIgnore));
  EXPECT_EQ(r.n, 5);
  // Appending a second "n" makes the later key the one applied, so the double reaches the Int64
  // field and fails.
  o.append("n", Value(5.0));
  EXPECT_EQ(r.decode(Value(o), kIgnore).text(), "n/int64");
}

// Each case holds one bad value, or a root that is not an object, and expects wrongType's text for
// it.
TEST(JsonFields, WrongTypesFailFirstOneReturnedRestStillApplied) {
  struct Case {
    std::string json;
    std::string err;
  } cases[] = {
      {R"({"flag":1})", "flag/bool"},
      {R"({"maybe":"true"})", "maybe/bool"},
      {R"({"status":5})", "status/string"},
      {R"({"note":false})", "note/string"},
      {R"({"n":"7"})", "n/int64"},
      {R"({"n":7.0})", "n/int64"},
      {R"({"n":1e2})", "n/int64"},
      {R"({"n":9223372036854775808})", "n/int64"},
      {R"({"STATUS":[],"flag":"x"})", "status/string"},  // the field's name, not the key
      {R"([])", "rec/object"},
      {R"("x")", "rec/object"},
      {R"(0)", "rec/object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Rec r;
    EXPECT_EQ(r.decode(parseOk(c.json), kIgnore).text(), c.err);
  }
  Rec r;
  // Decoding goes on past a failure: kind before it and note after it are still set, and only the
  // first error (n, not flag) is returned.
  Error err = r.decode(parseOk(R"({"kind":"k","n":"7","flag":"x","note":"after"})"), kIgnore);
  EXPECT_EQ(err.text(), "n/int64");
  EXPECT_EQ(r.kind, "k");
  EXPECT_EQ(r.note, "after");
}

TEST(JsonFields, UnknownKeysRefusedOrSkippedByTheRules) {
  // The same input runs under both rule sets; known keys around the unknown ones decode either
  // way.
  for (const Rules* rules : {&kIgnore, &kRefuse}) {
    SCOPED_TRACE(rules->refuseUnknown);
    Rec r;
    Error err = r.decode(parseOk(R"({"kind":"k","x":1,"flag":true,"y":2})"), *rules);
    // Under kRefuse the first unknown key, x, is the one reported, not y.
    EXPECT_EQ(err.text(), rules->refuseUnknown ? "unknown x" : "");
    EXPECT_EQ(bool(err), rules->refuseUnknown);
    EXPECT_EQ(r.kind, "k");
    EXPECT_TRUE(r.flag);

    Rec empty;
    // Both null and an empty object succeed without calling any field, the custom one included.
    EXPECT_FALSE(empty.decode(parseOk("null"), *rules));
    EXPECT_FALSE(empty.decode(parseOk("{}"), *rules));
    EXPECT_TRUE(empty.seen.empty());
  }
}

}  // namespace
}  // namespace ostrel::json
