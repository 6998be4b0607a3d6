// Request-targets in each form a request line or HTTP/2 may carry them, and
// the ones refused before a handler sees them.
#include "http/target.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ostrel::http::Request;
using ostrel::http::detail::parseTarget;

TEST(Target, FormsAndRefusals) {
  struct Case {
    std::string target;
    bool connect;
    bool ok;
    std::string rawPath, path, rawQuery;
  } cases[] = {
      // origin-form
      {"/", false, true, "/", "/", ""},
      {"/a%2Fb/c%20d?x=1&y=%20", false, true, "/a%2Fb/c%20d", "/a/b/c d", "x=1&y=%20"},
      {"/x?", false, true, "/x", "/x", ""},
      {"/p?a=1?b=2", false, true, "/p", "/p", "a=1?b=2"},
      // The query is the handler's to judge; only the path is checked here.
      {"/q?a b", false, true, "/q", "/q", "a b"},
      // asterisk-form
      {"*", false, true, "*", "*", ""},
      // absolute-form: the path and query of the URI, "/" when it has none
      {"http://h.example/p/q?z=1", false, true, "/p/q", "/p/q", "z=1"},
      {"https://h.example", false, true, "", "/", ""},
      {"http://h.example?only=query", false, true, "", "/", "only=query"},
      // authority-form, for CONNECT only
      {"h.example:443", true, true, "", "/", ""},
      {"h.example:443", false, false},
      {"h.example/x", true, false},
      {"h.example:443?q", true, false},
      {"h.example 443", true, false},
      // malformed
      {"", false, false},
      {"", true, false},
      {"://h.example/", false, false},
      {"/a b", false, false},
      {"/a\tb", false, false},
      {"/a\x7f", false, false},
      {std::string("/a\0b", 4), false, false},
      {"/bad%zzescape", false, false},
      {"/cut%2", false, false},
  };
  // One request for all cases, as a connection reuses it: a success leaves
  // nothing of the target before.
  Request r;
  r.rawQuery = "stale";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "target '" << c.target << "' connect=" << c.connect);
    EXPECT_EQ(parseTarget(c.target, c.connect, r), c.ok);
    EXPECT_EQ(r.target, c.target);
    if (!c.ok) continue;
    EXPECT_EQ(r.rawPath, c.rawPath);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.rawQuery, c.rawQuery);
  }
}

}  // namespace
