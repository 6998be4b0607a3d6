/*
 * Tests for the command-line parser and for the quoting used in its error messages. Each parse
 * yields options plus whether to exit, with what status and what text for the error stream. Help
 * exits 0 with the usage text alone, while malformed input exits 2 with a message line followed by
 * the same usage. Accepted cases also show where parsing stops: at the first non-option, a lone
 * "-" or "--", after which later arguments are not examined.
 */
#include "flags/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::flags {
namespace {

// The program name given to usage or parse appears in the first line, so tests that compare
// against this text pass "./ostreld".
const std::string kUsage =
    "Usage of ./ostreld:\n"
    "  -config string\n"
    "    \tconfig file (default \"/etc/ostrel/config.yaml\")\n"
    "  -version\n"
    "    \tprint version and exit\n";

TEST(Flags, UsageText) { EXPECT_EQ(usage("./ostreld"), kUsage); }

TEST(Flags, Accepted) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool version;
  };
  const Case cases[] = {
      {{}, "/etc/ostrel/config.yaml", false},
      {{"-config", "a.yaml"}, "a.yaml", false},
      {{"--config", "a.yaml"}, "a.yaml", false},
      {{"-config=a.yaml"}, "a.yaml", false},
      {{"--config=a=b"}, "a=b", false},
      {{"-config="}, "", false},
      {{"-config", "-version"}, "-version", false},    // the next argument is the value, whatever it is
      {{"-config", "a", "-config", "b"}, "b", false},  // the last one counts
      {{"-version"}, "/etc/ostrel/config.yaml", true},
      {{"--version"}, "/etc/ostrel/config.yaml", true},
      {{"-version", "false"}, "/etc/ostrel/config.yaml", true},  // "false" is a non-option: stops
      {{"-version", "-", "-bogus"}, "/etc/ostrel/config.yaml", true},
      {{"--", "-bogus"}, "/etc/ostrel/config.yaml", false},
      {{"x", "-bogus", "---"}, "/etc/ostrel/config.yaml", false},
      {{"-version=false", "-config", "c"}, "c", false},
  };
  for (const auto& c : cases) {
    // The argument list excludes the program name; the name only shapes the usage text.
    Outcome o = parse("ostreld", c.args);
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
    EXPECT_FALSE(o.exit) << o.errText;
    EXPECT_EQ(o.opts.config, c.config);
    EXPECT_EQ(o.opts.version, c.version);
  }
}

TEST(Flags, BooleanForms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    Outcome o = parse("p", {std::string("-version=") + t});
    EXPECT_FALSE(o.exit) << t;
    EXPECT_TRUE(o.opts.version) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    // Each false spelling follows a bare -version, so the test shows a later occurrence overriding
    // the earlier true.
    Outcome o = parse("p", {"-version", std::string("--version=") + f});
    EXPECT_FALSE(o.exit) << f;
    EXPECT_FALSE(o.opts.version) << f;
  }
}

TEST(Flags, HelpExitsZeroWithUsage) {
  // Help wins even after a valid -config, and "-bogus" after it is never reported because parsing
  // stops at the help flag; "-help=x" still counts as help.
  for (const char* h : {"-h", "-help", "--h", "--help", "-help=x"}) {
    Outcome o = parse("./ostreld", {"-config", "a", h, "-bogus"});
    EXPECT_TRUE(o.exit) << h;
    EXPECT_EQ(o.status, 0) << h;
    EXPECT_EQ(o.errText, kUsage) << h;
  }
}

TEST(Flags, MalformedExitsTwoWithMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Flag names are case sensitive, and a double-dash flag is reported with a single dash. Bad
  // boolean values are shown through quote, so control bytes and invalid UTF-8 come out escaped
  // while a valid é stays literal.
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-Config", "x"}, "flag provided but not defined: -Config"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
      {{"-version="}, "invalid boolean value \"\" for -version: parse error"},
      {{"-version=a\"b\\\n\x01\xff\xc3\xa9"},
       "invalid boolean value \"a\\\"b\\\\\\n\\x01\\xff\xc3\xa9\" for -version: parse error"},
      {{"---version"}, "bad flag syntax: ---version"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-version", "-=", "x"}, "bad flag syntax: -="},
  };
  for (const auto& c : cases) {
    Outcome o = parse("./ostreld", c.args);
    EXPECT_TRUE(o.exit) << c.message;
    EXPECT_EQ(o.status, 2) << c.message;
    EXPECT_EQ(o.errText, c.message + "\n" + kUsage);
  }
}

TEST(Flags, QuoteEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"\xc2\x80", "\"\\u0080\""},                                           // C1 control
      {"\xe2\x80\xa8", "\"\\u2028\""},                                       // line separator
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},                               // private use, plane 15
      {"\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xe2\x82\xac\xf0\x9f\x98\x80\""},  // printable
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                                        // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},                               // surrogate
      {"\xe2\x82", "\"\\xe2\\x82\""},                                        // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.out);
  }
}

}  // namespace
}  // namespace ostrel::flags
