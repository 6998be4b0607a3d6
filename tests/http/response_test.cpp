// What the two protocols share of an answer: which fields a handler set go on
// the wire and how, the writer's status rules, the status texts and the Date.
#include "http/response.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace {

using ostrel::http::Headers;
using namespace ostrel::http::detail;
using Fields = std::vector<std::pair<std::string, std::string>>;

Fields sent(const Headers& h, bool& hasDate) {
  Fields out;
  hasDate = forEachAnswerField(h, [&](std::string_view n, std::string_view v) { out.emplace_back(n, v); });
  return out;
}

TEST(AnswerFields, ConnectionFieldsDroppedValuesCleaned) {
  Headers h;
  // What the server writes itself, in any case.
  for (const char* own : {"Connection", "keep-alive", "PROXY-CONNECTION", "Transfer-Encoding", "upgrade",
                          "Content-length", "Keep-Alive", "Upgrade"}) {
    h.add(own, "x");
  }
  // Names that are not tokens, the bad byte early, late, or past eight bytes.
  for (const char* bad : {"", "Bad Name", "x:y", ":status", "Tab\tbed", "Line\r\nX-Injected",
                          "X-Sixteen-Bytes:", "X-Long-Name-Part Two", "X-Sixteen-Bytes\n", "Ends-In-A-Tab-Too\t"}) {
    h.add(bad, "x");
  }
  h.add("X-Clean", std::string("a\r\nb\0c\td", 8));
  // A CR past the first eight bytes; other low and high bytes are kept as sent.
  h.add("X-Late-CR", "0123456789\rabcdef");
  h.add("X-Other-Bytes", "\x01\x0b\x0c\x0e\x7f\xc3\xa9 x");
  h.add("X-\x01-\x7f-\xc3\xa9-Name", "kept");
  h.add("Set-Cookie", "one");
  h.add("set-cookie", "two");
  h.add("X-Empty", "");
  // Near misses of the dropped names stay.
  h.add("Upgrade-Insecure-Requests", "1");
  h.add("X-Connection", "kept");
  bool hasDate = true;
  Fields want = {{"X-Clean", "a  b c\td"},
                 {"X-Late-CR", "0123456789 abcdef"},
                 {"X-Other-Bytes", "\x01\x0b\x0c\x0e\x7f\xc3\xa9 x"},
                 {"X-\x01-\x7f-\xc3\xa9-Name", "kept"},
                 {"Set-Cookie", "one"},
                 {"set-cookie", "two"},
                 {"X-Empty", ""},
                 {"Upgrade-Insecure-Requests", "1"},
                 {"X-Connection", "kept"}};
  EXPECT_EQ(sent(h, hasDate), want);
  EXPECT_FALSE(hasDate);

  Headers dated;
  dated.add("dATE", "Tue, 01 Jan 2030 00:00:00 GMT");
  EXPECT_EQ(sent(dated, hasDate), (Fields{{"dATE", "Tue, 01 Jan 2030 00:00:00 GMT"}}));
  EXPECT_TRUE(hasDate);
}

TEST(BufferedWriter, FirstStatusWinsOutOfRangeIs500) {
  struct Case {
    std::vector<int> headers;  // writeHeader calls, in order
    bool writeFirst;           // a body write before them
    int want;
  } cases[] = {
      {{}, false, 200},   {{404}, false, 404},  {{201, 500}, false, 201}, {{418}, true, 200},
      {{99}, false, 500}, {{1000}, false, 500}, {{100}, false, 100},      {{999}, false, 999},
  };
  for (const auto& c : cases) {
    BufferedWriter w;
    if (c.writeFirst) w.write("ab");
    for (int s : c.headers) w.writeHeader(s);
    w.write("cd");
    EXPECT_EQ(w.finalStatus(), c.want) << testing::PrintToString(c.headers) << " writeFirst=" << c.writeFirst;
    EXPECT_EQ(w.body, c.writeFirst ? "abcd" : "cd");
  }
}

TEST(StatusLine, TextsAndBodies) {
  struct Case {
    int status;
    std::string_view text;
    bool body;
  } cases[] = {
      {100, "Continue", false}, {200, "OK", true},          {204, "No Content", false}, {304, "Not Modified", false},
      {404, "Not Found", true}, {502, "Bad Gateway", true}, {199, "", false},           {299, "", true},
      {999, "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statusText(c.status), c.text) << c.status;
    EXPECT_EQ(bodyAllowed(c.status), c.body) << c.status;
  }
}

TEST(HttpDate, FormatAndNow) {
  std::string d(httpDate());
  std::tm tm{};
  const char* end = strptime(d.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  ASSERT_NE(end, nullptr) << d;
  EXPECT_EQ(*end, '\0') << d;
  // The fixed-width form: written back, the same text.
  char again[64];
  again[std::strftime(again, sizeof again, "%a, %d %b %Y %H:%M:%S GMT", &tm)] = '\0';
  EXPECT_EQ(d, again);
  EXPECT_EQ(d.size(), 29u) << d;
  const std::time_t when = timegm(&tm);
  const std::time_t now = std::time(nullptr);
  EXPECT_LE(when, now);
  EXPECT_GE(when, now - 2);

  // HTTP/1.1's field line holds the same text (of one side of a second
  // that may pass in between).
  const std::string before(httpDate());
  const std::string line(httpDateField());
  const std::string after(httpDate());
  ASSERT_EQ(line.size(), 6 + 29 + 2u) << line;
  EXPECT_TRUE(line.starts_with("Date: ") && line.ends_with("\r\n")) << line;
  const std::string inLine = line.substr(6, 29);
  EXPECT_TRUE(inLine == before || inLine == after) << line << " vs " << before << " / " << after;
}

}  // namespace
