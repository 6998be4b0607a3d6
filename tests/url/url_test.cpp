/*
 * Tests url's escaping, unescaping and query helpers. keptBytes probes an escaper with each of the
 * 256 single bytes. It checks that every byte it changes becomes an uppercase %XX, or '+' for a
 * space, and returns the bytes left as they were. ByteSets compares that kept set with a sorted
 * expected set.
 */
#include "url/url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace ostrel::url {
namespace {

// Every byte 0..255, to check each coding function's byte set in full.
std::string allBytes() {
  std::string s;
  // An int counter, since a char loop cannot reach 256 and stop; this yields bytes in order
  // 0..255.
  for (int c = 0; c < 256; ++c) {
    s.push_back(static_cast<char>(c));
  }
  return s;
}

// The bytes that an escaping function leaves unescaped, in byte order.
std::string keptBytes(std::string (*escapeFn)(std::string_view)) {
  std::string kept;
  for (int c = 0; c < 256; ++c) {
    std::string one(1, static_cast<char>(c));
    std::string out = escapeFn(one);
    if (out == one) {
      kept.push_back(static_cast<char>(c));
    } else if (c != ' ' || out != "+") {
      char want[4];
      // "%%%02X" gives '%' and two uppercase hex digits, e.g. byte 47 gives "%2F". The buffer of 4
      // holds those three characters and the NUL.
      std::snprintf(want, sizeof want, "%%%02X", c);
      EXPECT_EQ(out, want) << "byte " << c;
    }
  }
  // Ascending because the loop ascends, which is why the expected sets go through sorted().
  return kept;
}

const std::string kAlnum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::string sorted(std::string s) {
  std::sort(s.begin(), s.end());
  return s;
}

TEST(UrlEscape, ByteSets) {
  // escapePath keeps everything escapePathSegment keeps plus '/', ',' and ';'. formEscape keeps
  // only letters, digits and "-_.~".
  EXPECT_EQ(keptBytes(escapePathSegment), sorted(kAlnum + "-._~$&+:=@"));
  EXPECT_EQ(keptBytes(escapePath), sorted(kAlnum + "-._~/$&+,:;=@"));
  EXPECT_EQ(keptBytes(formEscape), sorted(kAlnum + "-_.~"));
  EXPECT_EQ(formEscape(" "), "+");
  EXPECT_EQ(escapePathSegment(" "), "%20");
  EXPECT_EQ(escapePath(" "), "%20");
}

TEST(UrlEscape, Examples) {
  EXPECT_EQ(escapePathSegment("a/b;c,d?e%f#g h"), "a%2Fb%3Bc%2Cd%3Fe%25f%23g%20h");
  EXPECT_EQ(escapePathSegment("\xc3\xa9"), "%C3%A9");  // each UTF-8 byte on its own
  EXPECT_EQ(escapePath("/v1/subscriptions/a b/wall"), "/v1/subscriptions/a%20b/wall");
  EXPECT_EQ(escapePath("/health"), "/health");
  EXPECT_EQ(formEscape("2001:db8::1"), "2001%3Adb8%3A%3A1");
  EXPECT_EQ(formEscape("2024-05-01T10:00:00+02:00"), "2024-05-01T10%3A00%3A00%2B02%3A00");
}

// The round trip covers every byte, NUL and bytes above 127 included.
TEST(UrlUnescape, RoundTripsEveryByte) {
  const std::string all = allBytes();
  EXPECT_EQ(unescapePath(escapePathSegment(all)), all);
  EXPECT_EQ(unescapePath(escapePath(all)), all);
  EXPECT_EQ(formUnescape(formEscape(all)), all);
}

// The two unescapers differ only on '+': formUnescape makes it a space. Decoding is one pass, so
// "%2520" gives "%20". Hex digits may be either case. One truncated or non-hex escape anywhere
// makes the whole result nullopt.
TEST(UrlUnescape, Cases) {
  struct Case {
    const char* in;
    std::optional<std::string> path;  // unescapePath
    std::optional<std::string> form;  // formUnescape
  } cases[] = {
      {"a%2Fb", "a/b", "a/b"},
      {"a%2fb", "a/b", "a/b"},
      {"%25", "%", "%"},
      {"a%2520b", "a%20b", "a%20b"},
      {"a+b", "a+b", "a b"},
      {"%2B", "+", "+"},
      {"", "", ""},
      {"%00", std::string(1, '\0'), std::string(1, '\0')},
      {"%", std::nullopt, std::nullopt},
      {"a%2", std::nullopt, std::nullopt},
      {"a%zz", std::nullopt, std::nullopt},
      {"%g0", std::nullopt, std::nullopt},
      {"%0g", std::nullopt, std::nullopt},
      {"ok%41%", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unescapePath(c.in), c.path) << c.in;
    EXPECT_EQ(formUnescape(c.in), c.form) << c.in;
  }
}

// Only '&' splits pairs, and empty pieces are skipped. A piece containing ';' is dropped whole, as
// is a piece whose key or value fails to unescape. The key ends at the first '=', and no '=' means
// an empty value. Duplicates and input order are kept.
TEST(UrlQuery, Parse) {
  struct Case {
    const char* raw;
    Query want;
  } cases[] = {
      {"", {}},
      {"ip=192.0.2.1&port=80", {{"ip", "192.0.2.1"}, {"port", "80"}}},
      {"&&ip=1&&", {{"ip", "1"}}},
      {"ip=192.0.2.1;port=80", {}},
      {"a=1;&b=2", {{"b", "2"}}},
      {"port=+80", {{"port", " 80"}}},
      {"at=2024-05-01T10:00:00+02:00", {{"at", "2024-05-01T10:00:00 02:00"}}},
      {"at=2024-05-01T10:00:00%2B02:00", {{"at", "2024-05-01T10:00:00+02:00"}}},
      {"ip=fe80::1%25eth0", {{"ip", "fe80::1%eth0"}}},
      {"bad=%zz&ip=1", {{"ip", "1"}}},
      {"%zz=1&ip=1", {{"ip", "1"}}},
      {"=x", {{"", "x"}}},
      {"flag", {{"flag", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"k%3Dx=v%26w", {{"k=x", "v&w"}}},
      {"ip=1&ip=2", {{"ip", "1"}, {"ip", "2"}}},
      {"b=1&a=2", {{"b", "1"}, {"a", "2"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseQuery(c.raw), c.want) << c.raw;
  }
}

TEST(UrlQuery, First) {
  // Exact, case-sensitive key match that returns the first value. A key present with an empty
  // value gives "", while an absent key gives nullopt.
  Query q = parseQuery("ip=1&port=&ip=2");
  EXPECT_EQ(first(q, "ip"), "1");
  EXPECT_EQ(first(q, "port"), "");
  EXPECT_EQ(first(q, "at"), std::nullopt);
  EXPECT_EQ(first(q, "IP"), std::nullopt);
}

// Output is sorted by key bytes, stably, so 'B' (0x42) comes before 'a' and equal keys keep their
// order. Values are form-escaped, so a space becomes '+'.
TEST(UrlQuery, Encode) {
  EXPECT_EQ(encodeQuery({}), "");
  EXPECT_EQ(encodeQuery({{"ip", "2001:db8::1"}}), "ip=2001%3Adb8%3A%3A1");
  EXPECT_EQ(encodeQuery({{"port", "8080"}, {"ip", "192.0.2.7"}, {"at", "2024-05-01T10:00:00+02:00"}}),
            "at=2024-05-01T10%3A00%3A00%2B02%3A00&ip=192.0.2.7&port=8080");
  // Equal keys keep their given order; keys compare by bytes.
  EXPECT_EQ(encodeQuery({{"b", "2"}, {"a", "x y"}, {"b", "1"}, {"B", ""}, {"a", "z"}}), "B=&a=x+y&a=z&b=2&b=1");
  Query q{{"k&=", "v+%"}, {"é", " "}};
  EXPECT_EQ(parseQuery(encodeQuery(q)), q);
}

}  // namespace
}  // namespace ostrel::url
