#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "parse_ok.h"

namespace ostrel::json {
namespace {

TEST(JsonParse, NumbersKeepTheirText) {
  // Text is kept even for values beyond double range (1e400) or wider than int64; only a later
  // conversion can fail on them.
  Value v = parseOk(R"([7, 7.0, -0, 1e400, 12345678901234567890123, 1E-2])");
  ASSERT_TRUE(v.isArray());
  const Array& a = v.asArray();
  ASSERT_EQ(a.size(), 6u);
  const char* want[] = {"7", "7.0", "-0", "1e400", "12345678901234567890123", "1E-2"};
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].kind(), Value::Kind::Number);
    EXPECT_EQ(a[i].asNumber().text, want[i]);
  }
}

TEST(JsonParse, ObjectsKeepEveryMemberInOrder) {
  // Parsing drops nothing: duplicate keys and the empty key stay as separate members, in input
  // order.
  Value v = parseOk(R"({"b":1,"a":2,"b":"x","":null})");
  const auto& ms = v.asObject().members();
  ASSERT_EQ(ms.size(), 4u);
  EXPECT_EQ(ms[0].first, "b");
  EXPECT_EQ(ms[1].first, "a");
  EXPECT_EQ(ms[2].first, "b");
  EXPECT_EQ(ms[3].first, "");
  EXPECT_TRUE(ms[3].second.isNull());
  // find gives the later of duplicate keys.
  ASSERT_NE(v.asObject().find("b"), nullptr);
  EXPECT_EQ(v.asObject().find("b")->asString(), "x");
  EXPECT_EQ(v.asObject().find("c"), nullptr);
}

TEST(JsonParse, StringsDecodeEscapesAndKeepInvalidUtf8) {
  Value v = parseOk("{\"k\\u00e9\\n\":\"a\\\"\\u2028\xff\xc3\"}");
  const auto& ms = v.asObject().members();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].first, "k\xc3\xa9\n");
  EXPECT_EQ(ms[0].second.asString(), "a\"\xe2\x80\xa8\xff\xc3");
}

TEST(JsonParse, LongTextsAcrossParts) {
  // Long strings and numbers reach the handler in parts; all parts count.
  std::string big(100000, 'x');
  std::string digits(5000, '9');
  // Each string half is 100000 bytes with one escape between them, and the number has 5000 digits
  // before the fraction.
  Value v = parseOk("[\"" + big + "\\n" + big + "\"," + digits + ".5]");
  EXPECT_EQ(v.asArray()[0].asString(), big + "\n" + big);
  EXPECT_EQ(v.asArray()[1].asNumber().text, digits + ".5");
}

// parseFirst stops after the first complete value, so trailing text is no error. consumed counts
// leading whitespace but not trailing: three whitespace bytes plus the 11-byte object give 14, and
// "01" stops after the leading zero at 1.
TEST(JsonParse, FirstValueAndConsumed) {
  struct Case {
    std::string text;
    std::size_t consumed;
    Value::Kind kind;
  } cases[] = {
      {"{}", 2, Value::Kind::Object},     {"  \n{\"a\":[1,2]}  x", 14, Value::Kind::Object},
      {"[1] [2]", 3, Value::Kind::Array}, {"true}", 4, Value::Kind::Bool},
      {" 12 ", 3, Value::Kind::Number},   {"12x", 2, Value::Kind::Number},
      {"01", 1, Value::Kind::Number},     {"\"s\"\"t\"", 3, Value::Kind::String},
      {"null", 4, Value::Kind::Null},
  };
  for (const Case& c : cases) {
    Parsed p = parseFirst(c.text);
    ASSERT_FALSE(p.err) << c.text << ": " << p.err.text();
    EXPECT_EQ(p.consumed, c.consumed) << c.text;
    EXPECT_EQ(p.value.kind(), c.kind) << c.text;
  }
}

TEST(JsonParse, Failures) {
  const char* bad[] = {"",   "   \n\t", "{",         "[1,",      "{\"a\":", "\"abc",   "tru", "-",
                       "1.", "1e",      "{\"a\" 1}", "[1,]",     "{,}",     "nul",     "-a",  "+1",
                       ".5", "'a'",     "[1 2]",     "\"\x01\"", "NaN",     "Infinity"};
  for (const char* t : bad) {
    Parsed p = parseFirst(t);
    EXPECT_TRUE(p.err) << "accepted: " << t;
    // A failed parse leaves the value null rather than partly built.
    EXPECT_TRUE(p.value.isNull()) << t;
  }
}

TEST(JsonParse, Depth) {
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // Exactly 10000 levels are accepted and 10001 refused; writing the deep value back gives the
  // same text, for arrays and for objects alike.
  Parsed ok = parseFirst(nested(10000));
  ASSERT_FALSE(ok.err) << ok.err.text();
  EXPECT_EQ(ok.consumed, 20000u);
  std::string out = toString(ok.value);
  EXPECT_EQ(out, nested(10000));
  EXPECT_TRUE(parseFirst(nested(10001)).err);
  std::string objects;
  for (int i = 0; i < 10000; ++i) {
    objects += "{\"a\":";
  }
  objects += "1" + std::string(10000, '}');
  Parsed deepObjects = parseFirst(objects);
  ASSERT_FALSE(deepObjects.err) << deepObjects.err.text();
  EXPECT_EQ(toString(deepObjects.value), objects);
  EXPECT_TRUE(parseFirst(std::string(200000, '[')).err);
}

// Conversion rounds to the nearest double with ties to even; a magnitude below the smallest
// subnormal reads as zero instead of failing.
TEST(JsonNumber, ToDouble) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"2.2250738585072011e-308", 2.2250738585072009e-308},  // largest subnormal, exact rounding
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992.0},  // ties to even above 2^53
      {"9007199254740995", 9007199254740996.0},
      {"18446744073709551617", 18446744073709551616.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9e-324", 4.9406564584124654e-324},
      {"1e-400", 0.0},  // too close to zero reads as zero
      {"7", 7.0},
      {"7.0", 7.0},
      {"-2.5E+3", -2500.0},
  };
  for (const Case& c : cases) {
    auto [d, err] = toDouble(Number{c.text});
    ASSERT_FALSE(err) << c.text << ": " << err.text();
    EXPECT_EQ(d, c.want) << c.text;
  }
  // Negative zero and a negative underflow both keep the sign bit.
  auto [nz, nzErr] = toDouble(Number{"-0"});
  ASSERT_FALSE(nzErr);
  EXPECT_EQ(nz, 0.0);
  EXPECT_TRUE(std::signbit(nz));
  auto [nu, nuErr] = toDouble(Number{"-1e-400"});
  ASSERT_FALSE(nuErr);
  EXPECT_TRUE(std::signbit(nu));
  // Refused: overflow past the largest finite double, empty or non-numeric text, trailing garbage,
  // and forms JSON does not allow.
  for (const char* t : {"1e400", "-1e400", "1.7976931348623159e308", "123e99999999999999999999", "", "abc", "1x", "inf",
                        "-nan", "-", "+1"}) {
    EXPECT_TRUE(toDouble(Number{t}).err) << t;
  }
}

TEST(JsonNumber, ToInt64) {
  EXPECT_EQ(toInt64(Number{"9223372036854775807"}).value, INT64_MAX);
  EXPECT_EQ(toInt64(Number{"-9223372036854775808"}).value, INT64_MIN);
  EXPECT_EQ(toInt64(Number{"-0"}).value, 0);
  EXPECT_EQ(toInt64(Number{"42"}).value, 42);
  EXPECT_FALSE(toInt64(Number{"42"}).err);
  // Only plain integer text within range is accepted: "1.0" and "1E0" fail even though their
  // values are whole, and so does a trailing space.
  for (const char* t : {"9223372036854775808", "-9223372036854775809", "1.0", "1e2", "1E0", "", "7 "}) {
    EXPECT_TRUE(toInt64(Number{t}).err) << t;
  }
}

TEST(JsonWrite, KeysSortedByBytesAtEveryDepthLaterDuplicateWins) {
  // Keys are sorted by byte value at every depth, so "B" and "Z" come before lowercase letters and
  // the multi-byte "é" comes last. The later duplicate "a":false is the one written.
  Value v = parseOk(R"({"b":{"z":1,"Z":2,"y":[{"d":1,"c":2}]},"a":true,"b2":null,"é":1,"B":0,"a":false})");
  EXPECT_EQ(toString(v), R"({"B":0,"a":false,"b":{"Z":2,"y":[{"c":2,"d":1}],"z":1},"b2":null,"é":1})");
  Object o;
  o.append("k", 1);
  o.append("k", 2);
  o.append("j", "x");
  o.append("k", 3);
  EXPECT_EQ(toString(Value(o)), R"({"j":"x","k":3})");
  EXPECT_EQ(toString(Value(Object{})), "{}");
  EXPECT_EQ(toString(Value(Array{})), "[]");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    std::string html;   // escapeHtml on
    std::string plain;  // escapeHtml off
  } cases[] = {
      {"a<b&c>", R"("a\u003cb\u0026c\u003e")", R"("a<b&c>")"},
      {"\"\\/", R"("\"\\/")", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4),
       R"("\u0000\u0001\u001f)"
       "\x7f\"",
       R"("\u0000\u0001\u001f)"
       "\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xaa",
       R"("\u2028|\u2029|)"
       "\xe2\x80\xaa\"",
       R"("\u2028|\u2029|)"
       "\xe2\x80\xaa\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      // Each byte outside valid UTF-8 on its own: lone continuation, cut-short
      // sequence, overlong form, surrogate, above U+10FFFF, 0xff.
      {"\x80", R"("\ufffd")", R"("\ufffd")"},
      {"\xe2\x82"
       "A",
       R"("\ufffd\ufffdA")", R"("\ufffd\ufffdA")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"a\xff", R"("a\ufffd")", R"("a\ufffd")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    std::string html, plain;
    writeString(html, c.in);
    writeString(plain, c.in, WriteOptions{.escapeHtml = false});
    EXPECT_EQ(html, c.html);
    EXPECT_EQ(plain, c.plain);
  }
}

// Output uses the shortest digits that read back to the same double. Plain notation is used for
// magnitudes from 1e-6 up to below 1e21 and exponent form outside that range, so 0.000001 stays
// plain while 9.99e-7 does not. NaN and infinity write null.
TEST(JsonWrite, Doubles) {
  struct Case {
    double d;
    const char* want;
  } cases[] = {
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {9.99e-7, "9.99e-7"},
      {3.0, "3"},
      {-42.0, "-42"},
      {999999999999999.0, "999999999999999"},
      {1e15, "1000000000000000"},
      {-4503599627370497.0, "-4503599627370497"},
      {-0.0, "-0"},
      {0.0, "0"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {123456789012345678901.0, "123456789012345680000"},
      {1.5e21, "1.5e+21"},
      {-1e300, "-1e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123.456, "123.456"},
      {9007199254740993.0, "9007199254740992"},
      {std::nan(""), "null"},
      {HUGE_VAL, "null"},
  };
  for (const Case& c : cases) {
    std::string out;
    writeDouble(out, c.d);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWrite, ValuesAndParsedNumbers) {
  Array a{Value(), true, false, std::int64_t{INT64_MIN}, 42, 2.5, "s"};
  EXPECT_EQ(toString(Value(a)), R"([null,true,false,-9223372036854775808,42,2.5,"s"])");
  // Parsed numbers go through a double; one that does not convert is null.
  Value v = parseOk("[7, 7.0, 1e400, 1E2, -0, 0.10, 2.2250738585072011e-308, 12345678901234567890]");
  EXPECT_EQ(toString(v), "[7,7,null,100,-0,0.1,2.225073858507201e-308,12345678901234567000]");
}

TEST(JsonValue, CopiesDoNotShareChanges) {
  Value a = parseOk(R"({"x":[1]})");
  // The copy is independent, so set on b, which replaces x and adds y, leaves a unchanged.
  Value b = a;
  b.asObject().set("x", "changed");
  b.asObject().set("y", 2);
  EXPECT_EQ(toString(a), R"({"x":[1]})");
  EXPECT_EQ(toString(b), R"({"x":"changed","y":2})");
  Value wrong = "text";
  EXPECT_TRUE(wrong.asArray().empty());  // a wrong kind reads as empty, never throws
  EXPECT_EQ(Value(1).asString(), "");
}

}  // namespace
}  // namespace ostrel::json
