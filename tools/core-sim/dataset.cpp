// Reading and generating data sets.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "sim.h"

namespace ostrel::coresim {

namespace {

using json::Value;

// Reads the members of one object of the data set; the first failure sticks,
// named by where it happened.
class Fields {
 public:
  // A value that is not an object records the failure under where_ and leaves obj_ null, so every
  // later getter on this entry returns empty.
  Fields(const Value& v, std::string where, Error& err) : where_(std::move(where)), err_(err) {
    if (!v.isObject()) {
      failHere("not an object");
    } else {
      obj_ = &v.asObject();
    }
  }

  // Returns null once the shared error is set by any Fields, so nothing more is read after the
  // first failure. A JSON null counts as absent. A missing required key records "where.key:
  // missing".
  const Value* get(std::string_view key, bool required) {
    if (!obj_ || err_) return nullptr;
    const Value* v = obj_->find(key);
    if (v && v->isNull()) v = nullptr;
    if (!v && required) fail(key, "missing");
    return v;
  }

  std::string text(std::string_view key, bool required = true) {
    const Value* v = get(key, required);
    if (!v) return {};
    // The comma expression records the failure, then returns an empty string.
    if (!v->isString()) return fail(key, "not a string"), std::string();
    return v->asString();
  }

  // Always required: an absent or non-boolean value yields false and records an error.
  bool flag(std::string_view key) {
    const Value* v = get(key, true);
    if (!v) return false;
    if (!v->isBool()) return fail(key, "not a boolean"), false;
    return v->asBool();
  }

  // A Number is accepted only when json::toInt64 converts it without error; otherwise it is
  // reported as not an integer.
  std::optional<std::int64_t> integer(std::string_view key, bool required = true) {
    const Value* v = get(key, required);
    if (!v) return std::nullopt;
    if (v->kind() == Value::Kind::Int) return v->asInt();
    if (v->kind() == Value::Kind::Number) {
      auto [i, err] = json::toInt64(v->asNumber());
      if (!err) return i;
    }
    fail(key, "not an integer");
    return std::nullopt;
  }

  std::uint16_t port(std::string_view key) {
    auto i = integer(key);
    if (i && (*i < 0 || *i > 65535)) fail(key, "not a port");
    // Gives 0 whenever any error is set, including one recorded earlier by another field. For
    // example, 70000 records "not a port" and returns 0.
    return i && !err_ ? static_cast<std::uint16_t>(*i) : 0;
  }

  std::optional<timefmt::Time> time(std::string_view key, bool required = true) {
    std::string s = text(key, required);
    // An empty string yields nullopt without an error, the same as an absent key.
    if (s.empty()) return std::nullopt;
    auto t = timefmt::parseRFC3339(s);
    if (!t) fail(key, "not an RFC 3339 time");
    return t;
  }

  // The first failure wins. Messages read like "lines[2].tier: missing".
  void fail(std::string_view key, std::string_view why) {
    if (!err_) err_ = Error::make(where_ + "." + std::string(key) + ": " + std::string(why));
  }

 private:
  void failHere(std::string_view why) {
    if (!err_) err_ = Error::make(where_ + ": " + std::string(why));
  }

  std::string where_;
  // The caller's Error, shared by every Fields of one parse; that sharing is what stops the whole
  // parse at the first failure.
  Error& err_;
  const json::Object* obj_ = nullptr;
};

// An absent or null key gives nullptr without an error; any other non-list records "key: not a
// list".
const json::Array* arrayOf(const json::Object& top, std::string_view key, Error& err) {
  const Value* v = top.find(key);
  if (!v || v->isNull()) return nullptr;
  if (!v->isArray()) {
    err = Error::make(std::string(key) + ": not a list");
    return nullptr;
  }
  return &v->asArray();
}

// For example, indexed("lines", 2) gives "lines[2]".
std::string indexed(std::string_view key, std::size_t i) { return std::string(key) + "[" + std::to_string(i) + "]"; }

}  // namespace

// Parses tiers, then each list of objects in turn, stopping at the first failure. On any error it
// returns an empty DataSet with that error, discarding entries already collected.
Result<DataSet> parseDataSet(std::string_view text) {
  DataSet d;
  json::Parsed p = json::parseFirst(text);
  if (p.err) return {{}, p.err.wrap("data set")};
  if (!p.value.isObject()) return {{}, Error::make("data set: not a JSON object")};
  const json::Object& top = p.value.asObject();
  Error err;

  if (const json::Array* a = arrayOf(top, "tiers", err)) {
    for (std::size_t i = 0; i < a->size() && !err; ++i) {
      if (!(*a)[i].isString()) err = Error::make(indexed("tiers", i) + ": not a string");
      else d.tiers.push_back((*a)[i].asString());
    }
  }
  // Calls fn with the fields of each entry of the list under key.
  auto each = [&](std::string_view key, auto fn) {
    // fn still runs for an entry whose Fields failed. Its getters then return empty, and the
    // half-filled entry is dropped with the DataSet.
    const json::Array* a = arrayOf(top, key, err);
    for (std::size_t i = 0; a && i < a->size() && !err; ++i) {
      Fields f((*a)[i], indexed(key, i), err);
      fn(f);
    }
  };
  // The members every address assignment has.
  auto assignment = [&](Fields& f, Assignment& as) {
    // Missing or bad times leave from at Time{} with the error recorded, while until stays
    // optional. The filled Assignment is moved into the data set here, so callers fill it first.
    as.circuitId = f.text("circuit_id");
    as.from = f.time("from").value_or(timefmt::Time{});
    as.until = f.time("until", false);
    d.assignments.push_back(std::move(as));
  };

  each("subscriptions", [&](Fields& f) {
    Subscription s;
    // An id of 0 stands only when an error has been recorded.
    s.id = f.integer("id").value_or(0);
    s.portalId = f.text("portal_subscription_id");
    s.tenant = f.text("tenant", false);
    s.internetActive = f.flag("internet_active");
    s.abuseIsolated = f.flag("abuse_isolated");
    d.subscriptions.push_back(std::move(s));
  });
  each("lines", [&](Fields& f) {
    Line l;
    l.circuitId = f.text("circuit_id");
    l.tier = f.text("tier");
    // walled_state is stored only when non-empty, so Line's own default holds otherwise.
    if (std::string w = f.text("walled_state", false); !w.empty()) l.walledState = std::move(w);
    l.walledUntil = f.time("walled_until", false);
    l.subscription = f.integer("subscription_id", false);
    d.lines.push_back(std::move(l));
  });
  each("ipv4_blocks", [&](Fields& f) {
    Assignment as;
    as.v4 = true;
    // A missing public_addr parses as an empty string; fail only records if no earlier error is
    // set.
    auto addr = netip::parseAddr(f.text("public_addr"));
    if (!addr || !addr->is4()) f.fail("public_addr", "not an IPv4 address");
    if (addr) as.addr = *addr;
    as.portFirst = f.port("port_first");
    as.portLast = f.port("port_last");
    as.insideAddr = f.text("inside_addr");
    assignment(f, as);
  });
  each("ipv6_prefixes", [&](Fields& f) {
    Assignment as;
    as.v4 = false;
    // For "2001:db8::/56" the length after the slash is 56. At most three digits keeps stoi in
    // range, and anything else leaves len at -1 to fail below.
    std::string prefix = f.text("prefix");
    auto slash = prefix.find('/');
    int len = -1;
    if (slash != std::string::npos) {
      std::string_view l = std::string_view(prefix).substr(slash + 1);
      if (!l.empty() && l.size() <= 3 && l.find_first_not_of("0123456789") == std::string_view::npos) {
        len = std::stoi(std::string(l));
      }
    }
    // Without a slash the address is not parsed, so the prefix is reported invalid.
    auto addr = slash == std::string::npos ? std::nullopt : netip::parseAddr(prefix.substr(0, slash));
    if (!addr || !addr->is6() || len < 0 || len > 128) f.fail("prefix", "not an IPv6 prefix");
    if (addr) as.addr = *addr;
    as.prefixLen = len;
    assignment(f, as);
  });
  if (err) return {{}, err};
  return {std::move(d), {}};
}

// Writes a top-level object one member per line, and each non-empty list one element per line
// indented two spaces. Nested values stay compact, and a non-object dump is written on one line.
// HTML escaping is off, and the output ends with a newline.
std::string formatDataSet(const json::Value& dump) {
  const json::WriteOptions plain{.escapeHtml = false};
  if (!dump.isObject()) return json::toString(dump, plain) + "\n";
  std::string out = "{";
  bool firstKey = true;
  for (const auto& [key, value] : dump.asObject().members()) {
    out += firstKey ? "\n" : ",\n";
    firstKey = false;
    json::writeString(out, key, plain);
    out += ": ";
    if (!value.isArray() || value.asArray().empty()) {
      json::write(out, value, plain);
      continue;
    }
    out += "[";
    bool first = true;
    for (const auto& v : value.asArray()) {
      out += first ? "\n  " : ",\n  ";
      first = false;
      json::write(out, v, plain);
    }
    out += "\n]";
  }
  out += "\n}\n";
  return out;
}

Result<DataSet> loadDataSet(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, Error::make("open " + path + ": cannot read")};
  std::ostringstream text;
  text << in.rdbuf();
  // bad() catches only a stream failure; an empty file still goes to the parser and fails there.
  if (in.bad()) return {{}, Error::make("read " + path + ": failed")};
  auto r = parseDataSet(text.str());
  // Prefixes the file path onto the parse error.
  if (r.err) r.err = r.err.wrap(path);
  return r;
}

namespace {

netip::Addr v4From(std::uint32_t x) {
  // Unpacks the top byte first, so 0xC6120000 gives 198.18.0.0.
  return netip::Addr::v4({static_cast<std::uint8_t>(x >> 24), static_cast<std::uint8_t>(x >> 16),
                          static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x)});
}

// 2001:db8::/32 split into /56 prefixes numbered by n (24 bits).
netip::Addr v6Prefix(std::uint32_t n) {
  // Bytes 4..6 take n's low 24 bits, the bits between /32 and /56. For example, n = 0x800000 gives
  // 2001:db8:8000::.
  std::array<std::uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8};
  b[4] = static_cast<std::uint8_t>(n >> 16);
  b[5] = static_cast<std::uint8_t>(n >> 8);
  b[6] = static_cast<std::uint8_t>(n);
  return netip::Addr::v6(b);
}

// Dereferences unchecked, so it is only for literal, well-formed times.
timefmt::Time at(const char* text) { return *timefmt::parseRFC3339(text); }

std::string format(const char* fmt, std::size_t a, std::size_t b = 0, std::size_t c = 0) {
  char buf[64];
  // Longer results are truncated to 63 characters; arguments the format does not use are ignored.
  std::snprintf(buf, sizeof buf, fmt, a, b, c);
  return buf;
}

}  // namespace

// Builds n lines and (n+1)/2 subscriptions, with line i linked to subscription i/2 so pairs of
// lines share one. What each line gets follows from i alone, so the same n always gives the same
// data set.
DataSet synthetic(std::size_t n) {
  // Public IPv4 space: 198.18.0.0/15, each address split into 31 blocks of
  // 2048 ports from 1024. Subscriber-side addresses from 100.64.0.0/10.
  constexpr std::uint32_t kPublicBase = 0xC6120000;  // 198.18.0.0
  constexpr std::uint32_t kInsideBase = 0x64400000;  // 100.64.0.0
  constexpr std::size_t kBlocks = 31;
  static const char* const kTenants[] = {"acme-isp", "northwind", "contoso-fiber"};

  DataSet d;
  d.tiers = {"basic", "standard", "premium", "business"};
  const timefmt::Time epochA = at("2026-01-01T00:00:00Z");
  const timefmt::Time epochB = at("2026-06-01T00:00:00Z");
  const timefmt::Time abuseUntil = at("2027-06-30T00:00:00Z");

  std::size_t subs = (n + 1) / 2;
  for (std::size_t j = 0; j < subs; ++j) {
    Subscription s;
    s.id = static_cast<std::int64_t>(j + 1);
    s.portalId = format("S-%06zu", j + 1);
    s.tenant = kTenants[j % 3];
    s.internetActive = j % 17 != 5;
    s.abuseIsolated = j % 23 == 7;
    d.subscriptions.push_back(std::move(s));
  }

  auto block = [&](std::size_t idx, std::uint32_t inside, const std::string& cid, timefmt::Time from,
                   std::optional<timefmt::Time> until) {
    Assignment a;
    a.v4 = true;
    a.addr = v4From(kPublicBase + static_cast<std::uint32_t>(idx / kBlocks) + 1);
    a.portFirst = static_cast<std::uint16_t>(1024 + (idx % kBlocks) * 2048);
    a.portLast = static_cast<std::uint16_t>(a.portFirst + 2047);
    a.insideAddr = v4From(kInsideBase + inside).toString();
    a.circuitId = cid;
    a.from = from;
    a.until = until;
    d.assignments.push_back(std::move(a));
  };
  auto prefix = [&](std::uint32_t idx, const std::string& cid, timefmt::Time from, std::optional<timefmt::Time> until) {
    Assignment a;
    a.v4 = false;
    a.addr = v6Prefix(idx);
    a.prefixLen = 56;
    a.circuitId = cid;
    a.from = from;
    a.until = until;
    d.assignments.push_back(std::move(a));
  };

  for (std::size_t i = 0; i < n; ++i) {
    Line l;
    // i = 3 gives "L0000003". i = 100 gives "olt-01/1/2/37": 100/512+1 = 1, (100/64)%8+1 = 2,
    // 100%64+1 = 37.
    l.circuitId =
        i % 4 == 3 ? format("L%07zu", i) : format("olt-%02zu/1/%zu/%zu", i / 512 + 1, (i / 64) % 8 + 1, i % 64 + 1);
    // The tier changes every three lines, cycling through the four tiers.
    l.tier = d.tiers[(i / 3) % d.tiers.size()];
    std::size_t kind = i % 10;
    // By i % 10: 9 is a spare line, 8 is up but unlinked, and the rest are linked to a
    // subscription.
    if (kind == 9) {  // a spare port: never brought up, no addresses
      d.lines.push_back(std::move(l));
      continue;
    }
    if (kind == 8) {  // up, but its subscription has been unlinked
      l.walledState = "none";
    } else {
      // i/2 is always below (n+1)/2, so this index is in range.
      const Subscription& s = d.subscriptions[i / 2];
      l.subscription = s.id;
      // Every i with i % 20 == 3 also has i % 10 == 3, so these are always linked lines, left
      // without addresses.
      if (i % 20 == 3) {  // ordered, not yet brought up: no addresses
        d.lines.push_back(std::move(l));
        continue;
      }
      l.walledState = walledStateFor(s.internetActive, s.abuseIsolated);
      if (s.abuseIsolated) l.walledUntil = abuseUntil;
    }
    const std::string cid = l.circuitId;
    d.lines.push_back(std::move(l));
    block(i, static_cast<std::uint32_t>(i + 1), cid, epochB, std::nullopt);
    prefix(static_cast<std::uint32_t>(i), cid, epochB, std::nullopt);
    if (i % 3 == 0) {  // an earlier epoch in which the blocks sat one line over
      block((i + 1) % n, static_cast<std::uint32_t>(0x200000 + i + 1), cid, epochA, epochB);
      prefix(static_cast<std::uint32_t>(0x800000 + i), cid, epochA, epochB);
    }
  }

  // A line for the local machine: every port of 127.0.0.1 and ::1, so that a
  // client on this host finds a line (the captive-portal endpoint asks by the
  // caller's own address). Up, unlinked.
  Line lab;
  lab.circuitId = "lab/loopback";
  lab.tier = "standard";
  lab.walledState = "none";
  // Copied rather than moved, because lab.circuitId is still used below.
  d.lines.push_back(lab);
  Assignment v4;
  v4.addr = *netip::parseAddr("127.0.0.1");
  v4.portFirst = 0;
  v4.portLast = 65535;
  v4.insideAddr = "127.0.0.1";
  v4.circuitId = lab.circuitId;
  v4.from = epochB;
  d.assignments.push_back(v4);
  Assignment v6;
  v6.v4 = false;
  v6.addr = *netip::parseAddr("::1");
  v6.prefixLen = 128;
  v6.circuitId = lab.circuitId;
  v6.from = epochB;
  d.assignments.push_back(v6);
  return d;
}

}  // namespace ostrel::coresim
