/*
 * Tests the configuration loader on YAML text and on files. LoadBytes and Load return a Config
 * together with an error, and each test checks either the decoded fields or the exact error text.
 * The helpers mustLoad and loadError record a test failure when the outcome is of the other kind,
 * so every case states whether it should load. The cases cover defaults, required keys, the strict
 * decoding of booleans, integers, texts and address lists, range checks, duplicate keys, aliases
 * and hostile shapes, and reading from a file.
 */
#include "config/config.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace ostrel::config {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kRequired = "portal_token: p\ncore_url: https://core\ncore_token: c\n";

// Returns the decoded config even on failure so the test can go on; the failure message shows the
// YAML and the error text.
Config mustLoad(const std::string& yaml) {
  auto [cfg, err] = LoadBytes(yaml);
  EXPECT_FALSE(err) << yaml << "\n-> " << err.text();
  return cfg;
}

// Returns just the error text; a load that succeeds is recorded as a test failure.
std::string loadError(const std::string& yaml) {
  auto [cfg, err] = LoadBytes(yaml);
  EXPECT_TRUE(err) << yaml;
  return err.text();
}

// Every known key set at once. The unknown key and the misspelt one load without error, the single
// quotes keep the '#' part of the value, and the "\t" in the double-quoted value becomes a tab.
TEST(Config, EveryKey) {
  Config c = mustLoad(
      "listen_addr: 127.0.0.1:9443\n"
      "tls_cert: /etc/c.pem\n"
      "tls_key: /etc/k.pem\n"
      "portal_token: 'secret # not a comment'\n"
      "core_url: http://core:8080/base\n"
      "core_token: \"tok\\tquoted\"\n"
      "request_timeout: 1m30s\n"
      "max_body_bytes: 1024\n"
      "log_level: debug\n"
      "capport_enabled: true\n"
      "capport_portal_url: https://portal/\n"
      "capport_venue_url: https://venue/\n"
      "portal_routes_enabled: false\n"
      "metrics_listen: 127.0.0.1:9100\n"
      "workers: 3\n"
      "unknown_key: [1, 2]\n"
      "listen_adr: misspelt\n");
  EXPECT_EQ(c.ListenAddr, "127.0.0.1:9443");
  EXPECT_EQ(c.TLSCert, "/etc/c.pem");
  EXPECT_EQ(c.TLSKey, "/etc/k.pem");
  EXPECT_EQ(c.PortalToken, "secret # not a comment");
  EXPECT_EQ(c.CoreURL, "http://core:8080/base");
  EXPECT_EQ(c.CoreToken, "tok\tquoted");
  // "1m30s" adds its parts: 60 s plus 30 s gives 90 s.
  EXPECT_EQ(c.RequestTimeout, 90s);
  EXPECT_EQ(c.MaxBodyBytes, 1024);
  EXPECT_EQ(c.LogLevel, "debug");
  EXPECT_TRUE(c.CapportEnabled);
  EXPECT_EQ(c.CapportPortalURL, "https://portal/");
  EXPECT_EQ(c.CapportVenueURL, "https://venue/");
  EXPECT_FALSE(c.PortalRoutesEnabled);
  EXPECT_EQ(c.MetricsListen, "127.0.0.1:9100");
  EXPECT_EQ(c.Workers, 3);
}

TEST(Config, Defaults) {
  // The values the loader supplies when only the three required keys are present.
  Config c = mustLoad(kRequired);
  EXPECT_EQ(c.ListenAddr, ":8443");
  EXPECT_EQ(c.RequestTimeout, 10s);
  EXPECT_EQ(c.MaxBodyBytes, 65536);
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_FALSE(c.CapportEnabled);
  EXPECT_TRUE(c.PortalRoutesEnabled);
  EXPECT_EQ(c.TLSCert, "");
  // No metrics listener unless asked for; an empty text is no default either.
  EXPECT_EQ(c.MetricsListen, "");
  EXPECT_EQ(mustLoad(kRequired + "metrics_listen: ''").MetricsListen, "");

  // Explicit zero or empty values count as absent; other values stay as given.
  for (const char* rt : {"0", "0s", "''", "", "~", "-0m"}) {
    EXPECT_EQ(mustLoad(kRequired + "request_timeout: " + rt).RequestTimeout, 10s) << rt;
  }
  // A negative duration is not zero, so it is kept as given rather than replaced by the default,
  // and loading does not reject it.
  EXPECT_EQ(mustLoad(kRequired + "request_timeout: -3s").RequestTimeout, -3s);
  EXPECT_EQ(mustLoad(kRequired + "max_body_bytes: 0").MaxBodyBytes, 65536);
  // Likewise -1 is kept, while 0 above is replaced by 65536.
  EXPECT_EQ(mustLoad(kRequired + "max_body_bytes: -1").MaxBodyBytes, -1);
  EXPECT_EQ(mustLoad(kRequired + "listen_addr: ''").ListenAddr, ":8443");
  EXPECT_EQ(mustLoad(kRequired + "log_level: ").LogLevel, "info");
  // log_level is kept as written, case included; logLevel later turns "WARN" into Info.
  EXPECT_EQ(mustLoad(kRequired + "log_level: WARN").LogLevel, "WARN");
}

// The flag defaults to true; an empty value, null and ~ all count as absent, and only a false word
// such as "Off" turns it off.
TEST(Config, PortalRoutesEnabled) {
  struct Case {
    std::string line;
    bool want;
  };
  const Case cases[] = {{"", true},
                        {"portal_routes_enabled:", true},
                        {"portal_routes_enabled: null", true},
                        {"portal_routes_enabled: ~", true},
                        {"portal_routes_enabled: true", true},
                        {"portal_routes_enabled: false", false},
                        {"portal_routes_enabled: Off", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(mustLoad(kRequired + c.line).PortalRoutesEnabled, c.want) << c.line;
  }
}

// Missing required keys are listed in one fixed order whatever the document's order, and only the
// absent ones are named.
TEST(Config, RequiredKeysInOrderOnlyMissingOnes) {
  struct Case {
    std::string yaml, message;
  };
  // An empty document, one with only a comment, a bare null and an empty stream all count as an
  // empty mapping. An empty text counts as missing, but a single space does not, so core_url ' '
  // satisfies its check.
  const Case cases[] = {
      {"", "missing required config: [portal_token core_url core_token]"},
      {"# nothing but a comment\n", "missing required config: [portal_token core_url core_token]"},
      {"~", "missing required config: [portal_token core_url core_token]"},
      {"---\n...\n", "missing required config: [portal_token core_url core_token]"},
      {"core_url: u\n", "missing required config: [portal_token core_token]"},
      {"portal_token: p\ncore_url: u\n", "missing required config: [core_token]"},
      {"portal_token: ''\ncore_url: ' '\ncore_token:\n", "missing required config: [portal_token core_token]"},
      // Only the first failing check is reported.
      {"capport_enabled: true\n", "missing required config: [portal_token core_url core_token]"},
      {kRequired + "capport_enabled: true\n", "capport_enabled requires capport_portal_url"},
      {kRequired + "capport_enabled: yes\ncapport_portal_url: ''\n", "capport_enabled requires capport_portal_url"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loadError(c.yaml), c.message) << c.yaml;
  }
  // With capport_enabled false no portal URL is needed, and any non-empty URL, even "x", satisfies
  // the check.
  EXPECT_FALSE(LoadBytes(kRequired + "capport_enabled: false\n").err);
  EXPECT_FALSE(LoadBytes(kRequired + "capport_enabled: true\ncapport_portal_url: x\n").err);
}

// The true and false words are accepted in lower, title and upper case, plus y and n and the
// explicit !!bool tag; ~ reads as false. Quoted strings, numbers, mixed case, collections and a
// !!str tag are all refused.
TEST(Config, Booleans) {
  for (const char* t : {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y", "!!bool true"}) {
    EXPECT_TRUE(mustLoad(kRequired + "capport_enabled: " + t + "\ncapport_portal_url: x").CapportEnabled) << t;
  }
  for (const char* f : {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N", "~"}) {
    EXPECT_FALSE(mustLoad(kRequired + "capport_enabled: " + f).CapportEnabled) << f;
  }
  for (const char* bad : {"'true'", "\"yes\"", "1", "0", "tRUE", "truee", "[true]", "{a: 1}", "!!str true"}) {
    EXPECT_THAT(loadError(kRequired + "capport_enabled: " + bad), HasSubstr("into a boolean (key capport_enabled)"))
        << bad;
  }
}

TEST(Config, Integers) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  // Only plain decimal numbers with an optional sign are integers, over the whole signed 64-bit
  // range, including both ends.
  const Case ok[] = {{"1", 1},
                     {"+7", 7},
                     {"-5", -5},
                     {"!!int 12", 12},
                     {"9223372036854775807", INT64_MAX},
                     {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : ok) {
    EXPECT_EQ(mustLoad(kRequired + "max_body_bytes: " + c.text).MaxBodyBytes, c.want) << c.text;
  }
  // A leading zero, hex, octal, underscores, fractions, exponents, quotes and doubled or trailing
  // signs are all refused.
  for (const char* bad :
       {"010", "0x10", "0o10", "1.5", "1e3", "1_000", "'5'", "abc", "+-5", "1-", "--1", "[1]", "{a: 1}", "true"}) {
    EXPECT_THAT(loadError(kRequired + "max_body_bytes: " + bad),
                HasSubstr("into a decimal integer (key max_body_bytes)"))
        << bad;
  }
  // One more than INT64_MAX decodes as digits but fails with its own out-of-range message rather
  // than the decimal-integer one.
  EXPECT_EQ(loadError(kRequired + "max_body_bytes: 9223372036854775808"),
            "yaml: line 4: \"9223372036854775808\" is out of range for a 64-bit integer (key max_body_bytes)");
}

TEST(Config, CoreBudget) {
  // Defaults are 512 calls in flight and a 50 percent share.
  Config d = mustLoad(kRequired);
  EXPECT_EQ(d.CoreMaxInflight, 512);
  EXPECT_EQ(d.CapportCoreShare, 50);
  struct Case {
    const char* yaml;
    std::int64_t inflight, share;
  };
  const Case ok[] = {{"core_max_inflight: 1\ncapport_core_share: 1", 1, 1},
                     {"core_max_inflight: 20000\ncapport_core_share: 100", 20000, 100},
                     {"core_max_inflight: ~\ncapport_core_share:", 512, 50}};
  for (const auto& c : ok) {
    Config got = mustLoad(kRequired + c.yaml);
    EXPECT_EQ(got.CoreMaxInflight, c.inflight) << c.yaml;
    EXPECT_EQ(got.CapportCoreShare, c.share) << c.yaml;
  }
  struct Bad {
    const char* yaml;
    const char* want;
  };
  const Bad bad[] = {
      {"core_max_inflight: 0", "core_max_inflight: 0 is not a positive count"},
      {"core_max_inflight: -4", "core_max_inflight: -4 is not a positive count"},
      {"capport_core_share: 0", "capport_core_share: 0 is not a percentage from 1 to 100"},
      {"capport_core_share: 101", "capport_core_share: 101 is not a percentage from 1 to 100"},
      {"capport_core_share: 50%",
       "yaml: line 4: cannot decode \"50%\" into a decimal integer (key capport_core_share)"},
      {"core_max_inflight: 1.5", "yaml: line 4: cannot decode \"1.5\" into a decimal integer (key core_max_inflight)"},
  };
  for (const auto& b : bad) EXPECT_EQ(loadError(kRequired + b.yaml), b.want) << b.yaml;
}

TEST(Config, Workers) {
  struct Case {
    std::string line;
    std::int64_t want;
  };
  // An absent key, an empty value and 0 all give 0; 1 to 1024 are accepted, inclusive at both
  // ends.
  const Case ok[] = {{"", 0},           {"workers:", 0},   {"workers: 0", 0},
                     {"workers: 1", 1}, {"workers: 6", 6}, {"workers: 1024", 1024}};
  for (const auto& c : ok) {
    EXPECT_EQ(mustLoad(kRequired + c.line).Workers, c.want) << c.line;
  }
  struct Bad {
    std::string value, message;
  };
  // A quoted '3' is refused even though its message shows the text unquoted.
  const Bad bad[] = {
      {"-1", "workers: -1 is not a count from 1 to 1024 (0 or absent: one per usable CPU)"},
      {"1025", "workers: 1025 is not a count from 1 to 1024 (0 or absent: one per usable CPU)"},
      {"four", "yaml: line 4: cannot decode \"four\" into a decimal integer (key workers)"},
      {"2.5", "yaml: line 4: cannot decode \"2.5\" into a decimal integer (key workers)"},
      {"'3'", "yaml: line 4: cannot decode \"3\" into a decimal integer (key workers)"},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(loadError(kRequired + "workers: " + c.value), c.message) << c.value;
  }
  // Like the other checks of the hook's, it comes before the required keys.
  EXPECT_EQ(loadError("workers: -2"), "workers: -2 is not a count from 1 to 1024 (0 or absent: one per usable CPU)");
}

TEST(Config, TextKeys) {
  // Any scalar is taken as written.
  Config c = mustLoad("portal_token: 123\ncore_url: true\ncore_token: 1.50\nlog_level: |\n  two\n  lines\n");
  EXPECT_EQ(c.PortalToken, "123");
  EXPECT_EQ(c.CoreURL, "true");
  EXPECT_EQ(c.CoreToken, "1.50");
  EXPECT_EQ(c.LogLevel, "two\nlines\n");
  // Collections are not texts: the error names the line and the key.
  EXPECT_EQ(loadError("portal_token: p\n\ncore_url: [a, b]\n"),
            "yaml: line 3: cannot decode a sequence into a text (key core_url)");
  EXPECT_EQ(loadError("core_token:\n  a: b\n"), "yaml: line 2: cannot decode a mapping into a text (key core_token)");
  // request_timeout is read as text first, so a sequence fails with the text error before any
  // duration parsing.
  EXPECT_EQ(loadError("request_timeout: [1s]\n"),
            "yaml: line 1: cannot decode a sequence into a text (key request_timeout)");
}

TEST(Config, RequestTimeoutErrors) {
  // Duration errors carry the key name but no line. A bare number lacks a unit, and in "5 s" the
  // space joins the unit, making " s" the unknown one.
  EXPECT_EQ(loadError(kRequired + "request_timeout: 10"), "request_timeout: time: missing unit in duration \"10\"");
  EXPECT_EQ(loadError(kRequired + "request_timeout: abc"), "request_timeout: time: invalid duration \"abc\"");
  EXPECT_EQ(loadError(kRequired + "request_timeout: 5 s"),
            "request_timeout: time: unknown unit \" s\" in duration \"5 s\"");
  // The hook's error comes before the required-key check.
  EXPECT_EQ(loadError("request_timeout: 1x"), "request_timeout: time: unknown unit \"x\" in duration \"1x\"");
}

TEST(Config, ProxyProtocolFrom) {
  auto texts = [](const Config& c) {
    std::vector<std::string> out;
    for (const auto& p : c.ProxyProtocolFrom) out.push_back(p.toString());
    return out;
  };
  EXPECT_THAT(texts(mustLoad(kRequired)), ::testing::IsEmpty());
  EXPECT_THAT(texts(mustLoad(kRequired + "proxy_protocol_from:")), ::testing::IsEmpty());
  EXPECT_THAT(texts(mustLoad(kRequired + "proxy_protocol_from: []")), ::testing::IsEmpty());
  EXPECT_THAT(texts(mustLoad(kRequired + "proxy_protocol_from:\n  - 10.0.0.0/8\n  - 192.0.2.7\n  - 2001:db8::/32\n"
                                         "  - '::1'\n  - 172.16.9.9/12\n")),
              ::testing::ElementsAre("10.0.0.0/8", "192.0.2.7/32", "2001:db8::/32", "::1/128", "172.16.0.0/12"));

  struct Bad {
    std::string yaml, message;
  };
  const Bad cases[] = {
      {"proxy_protocol_from: [10.0.0.0/8, 10.0.0.300]",
       "proxy_protocol_from: line 4: \"10.0.0.300\" is not an IP address or CIDR prefix"},
      {"proxy_protocol_from:\n  - 10.0.0.0/33",
       "proxy_protocol_from: line 5: \"10.0.0.0/33\" is not an IP address or CIDR prefix"},
      {"proxy_protocol_from: [lb.example]",
       "proxy_protocol_from: line 4: \"lb.example\" is not an IP address or CIDR prefix"},
      {"proxy_protocol_from: ['fe80::1%eth0']",
       "proxy_protocol_from: line 4: \"fe80::1%eth0\" is not an IP address or CIDR prefix"},
      {"proxy_protocol_from: ['']", "proxy_protocol_from: line 4: \"\" is not an IP address or CIDR prefix"},
      {"proxy_protocol_from: 10.0.0.1",
       "yaml: line 4: cannot decode \"10.0.0.1\" into a list of addresses (key proxy_protocol_from)"},
      {"proxy_protocol_from: [[10.0.0.1]]",
       "yaml: line 4: cannot decode a sequence into an address or CIDR prefix (key proxy_protocol_from)"},
      {"proxy_protocol_from: [~]",
       "yaml: line 4: cannot decode nothing into an address or CIDR prefix (key proxy_protocol_from)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loadError(kRequired + c.yaml), c.message) << c.yaml;
  }
}

TEST(Config, TLSSessionTicketKeys) {
  // An optional path kept as text, empty when absent.
  EXPECT_EQ(mustLoad(kRequired).TLSSessionTicketKeys, "");
  EXPECT_EQ(mustLoad(kRequired + "tls_session_ticket_keys: /etc/ostrel/tickets.key").TLSSessionTicketKeys,
            "/etc/ostrel/tickets.key");
  EXPECT_EQ(loadError(kRequired + "tls_session_ticket_keys: [a]"),
            "yaml: line 4: cannot decode a sequence into a text (key tls_session_ticket_keys)");
}

TEST(Config, DuplicateKeys) {
  struct Case {
    std::string yaml, message;
  };
  // The quoted "a" is the same key as a, and null and ~ are the same key; the report names the key
  // as it was first written.
  const Case cases[] = {
      {kRequired + "core_url: again\n", "yaml: line 4: mapping key \"core_url\" already defined at line 2"},
      {"a: 1\nb: 2\n\"a\": 3\n", "yaml: line 3: mapping key \"a\" already defined at line 1"},
      {"{x: 1, y: 2, x: 3}", "yaml: line 1: mapping key \"x\" already defined at line 1"},
      // Any mapping at any depth, even under a key the record does not know.
      {"extra:\n  - k: 1\n    k: 2\n", "yaml: line 3: mapping key \"k\" already defined at line 2"},
      {"null: 1\n~: 2\n", "yaml: line 2: mapping key \"null\" already defined at line 1"},
      // The first duplicate in the document is the one reported.
      {"a: 1\nb: 1\nb: 2\na: 2\n", "yaml: line 3: mapping key \"b\" already defined at line 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loadError(c.yaml), c.message) << c.yaml;
  }
  // The same key in different mappings, or as a value, is fine.
  mustLoad(kRequired + "x: {core_url: 1}\ny: [{a: 1}, {a: 2}]\nz: core_url\n");
}

TEST(Config, NotAMappingOrNotYAML) {
  EXPECT_EQ(loadError("just text\n"),
            "yaml: line 1: cannot decode a scalar into the configuration (a mapping is needed)");
  EXPECT_EQ(loadError("\n- a\n- b\n"),
            "yaml: line 2: cannot decode a sequence into the configuration (a mapping is needed)");
  EXPECT_THAT(loadError("a: [1, 2\n"), HasSubstr("yaml: line "));
  EXPECT_THAT(loadError("a: b\n c: d\n"), HasSubstr("yaml: line 2"));
  EXPECT_THAT(loadError("core_url: *missing\n"), HasSubstr("yaml: line 1"));
  EXPECT_THAT(loadError("\t- x"), HasSubstr("yaml: "));
  // A syntax error later in the document wins over an earlier duplicate.
  EXPECT_THAT(loadError("a: 1\na: 2\nb: [\n"), ::testing::Not(HasSubstr("already defined")));
}

TEST(Config, AliasesAndHostileShapes) {
  // Each alias resolves to its anchored scalar, so both tokens read "shared".
  Config c = mustLoad("common: &tok shared\nportal_token: *tok\ncore_url: u\ncore_token: *tok\n");
  EXPECT_EQ(c.PortalToken, "shared");
  EXPECT_EQ(c.CoreToken, "shared");
  // Anchors nested ten deep, each used ten times: expanding them would be 10^10 nodes.
  std::string bomb = "a0: &a0 {k: v}\n";
  for (int i = 1; i <= 10; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) {
      bomb += (j ? ", " : "") + prev;
    }
    bomb += "]\n";
  }
  // The loader gets past the nested aliases and reports only the missing required keys.
  EXPECT_EQ(loadError(bomb), "missing required config: [portal_token core_url core_token]");
  // Deep nesting is refused by the parser rather than overflowing the stack.
  EXPECT_THAT(loadError("a: " + std::string(100000, '[')), HasSubstr("yaml: "));
}

// mkdtemp fills in the X's inside the local buffer; path_ copies the result before the buffer
// leaves scope, and the destructor removes the whole tree.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ostrel-config-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Config, LoadFromFile) {
  TempDir dir;
  // A file read through Load decodes just like text given to LoadBytes.
  auto [cfg, err] = Load(dir.file("ok.yaml", kRequired + "max_body_bytes: 10\n"));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(cfg.MaxBodyBytes, 10);
  EXPECT_EQ(cfg.CoreURL, "https://core");

  std::string missing = dir.path() + "/missing.yaml";
  // File errors name the operation and the path. A directory opens but fails on read, an empty
  // path fails on open, and an empty file gives the same error as empty text.
  EXPECT_EQ(Load(missing).err.text(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(Load(dir.path()).err.text(), "read " + dir.path() + ": is a directory");
  EXPECT_EQ(Load("").err.text(), "open : no such file or directory");
  EXPECT_EQ(Load(dir.file("empty.yaml", "")).err.text(), "missing required config: [portal_token core_url core_token]");
}

}  // namespace
}  // namespace ostrel::config
