// Typed decoding of the core's answers. Members are applied in the order
// received, so the later of two equal keys counts; a wrong JSON type is
// recorded (the first one is returned) and decoding goes on with the rest.
#include <array>
#include <string_view>

#include "core/client.h"
#include "core/decode_owned.h"

namespace ostrel::core {

namespace {

const char* kindName(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null: return "null";
    case json::Value::Kind::Bool: return "boolean";
    case json::Value::Kind::Number:
    case json::Value::Kind::Int:
    case json::Value::Kind::Double: return "number";
    case json::Value::Kind::String: return "string";
    case json::Value::Kind::Array: return "array";
    case json::Value::Kind::Object: return "object";
  }
  return "value";
}

Error typeError(std::string_view field, std::string_view want, const json::Value& got) {
  std::string t = "decode: \"";
  t += field;
  t += "\": want ";
  t += want;
  t += ", got ";
  t += kindName(got);
  return Error::make(std::move(t));
}

// Case-insensitive comparison of a key with a lower-case ASCII field name under
// Unicode simple case folding: besides ASCII letters, U+017F folds to 's' and
// U+212A (Kelvin sign) to 'k'.
bool foldEquals(std::string_view key, std::string_view field) {
  std::size_t i = 0;
  for (char f : field) {
    if (i >= key.size()) return false;
    auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      if (lower != f) return false;
      ++i;
    } else if (f == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (f == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

/// The index of the field a key fills, or -1: exact name first, then folded.
template <std::size_t N>
int fieldOf(std::string_view key, const std::array<std::string_view, N>& fields) {
  for (std::size_t i = 0; i < N; ++i) {
    if (key == fields[i]) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (foldEquals(key, fields[i])) return static_cast<int>(i);
  }
  return -1;
}

Error setString(const json::Value& v, std::string_view field, std::string& out) {
  if (v.isNull()) return {};
  if (!v.isString()) return typeError(field, "string", v);
  out = v.asString();
  return {};
}

Error setBool(const json::Value& v, std::string_view field, bool& out) {
  if (v.isNull()) return {};
  if (!v.isBool()) return typeError(field, "boolean", v);
  out = v.asBool();
  return {};
}

Error setInt64(const json::Value& v, std::string_view field, std::int64_t& out) {
  switch (v.kind()) {
    case json::Value::Kind::Null: return {};
    case json::Value::Kind::Int: out = v.asInt(); return {};
    case json::Value::Kind::Number: {
      auto [n, err] = json::toInt64(v.asNumber());
      if (err) return Error::make("decode: \"" + std::string(field) + "\": want an integer, got " + v.asNumber().text);
      out = n;
      return {};
    }
    default: return typeError(field, "integer", v);
  }
}

void keepFirst(Error& first, Error e) {
  if (e && !first) first = std::move(e);
}

constexpr std::array<std::string_view, 5> kSubscriptionFields = {
    "id", "portal_subscription_id", "tenant", "internet_active", "abuse_isolated"};
constexpr std::array<std::string_view, 3> kLineFields = {"circuit_id", "tier", "walled_state"};
constexpr std::array<std::string_view, 2> kEnvelopeFields = {"subscription", "lines"};

Error decodeLines(const json::Value& v, std::vector<Line>& lines) {
  if (v.isNull()) {
    lines.clear();
    return {};
  }
  if (!v.isArray()) return typeError("lines", "array", v);
  lines.clear();
  lines.reserve(v.asArray().size());
  Error first;
  for (const json::Value& item : v.asArray()) {
    Line l;
    keepFirst(first, decodeLine(item, l));
    lines.push_back(std::move(l));
  }
  return first;
}

Error convertFree(const json::Value& in, json::Value& out);

Error convertObject(const json::Object& in, json::Object& out) {
  out.reserve(in.size());
  Error first;
  for (const auto& [k, v] : in.members()) {
    json::Value c;
    keepFirst(first, convertFree(v, c));
    out.append(k, std::move(c));
  }
  return first;
}

// Copies a value with every number turned into a double.
Error convertFree(const json::Value& in, json::Value& out) {
  switch (in.kind()) {
    case json::Value::Kind::Number: {
      auto [d, err] = json::toDouble(in.asNumber());
      if (err) {
        out = json::Value();
        return Error::make("decode: number " + in.asNumber().text + ": " + err.text());
      }
      out = json::Value(d);
      return {};
    }
    case json::Value::Kind::Int: out = json::Value(static_cast<double>(in.asInt())); return {};
    case json::Value::Kind::Array: {
      json::Array a;
      a.reserve(in.asArray().size());
      Error first;
      for (const json::Value& item : in.asArray()) {
        json::Value c;
        keepFirst(first, convertFree(item, c));
        a.push_back(std::move(c));
      }
      out = json::Value(std::move(a));
      return first;
    }
    case json::Value::Kind::Object: {
      json::Object o;
      Error err = convertObject(in.asObject(), o);
      out = json::Value(std::move(o));
      return err;
    }
    default: out = in; return {};
  }
}

// Turns every number of a value that nothing else shares into a double, in place.
Error convertInPlace(json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Number: {
      auto [d, err] = json::toDouble(v.asNumber());
      if (err) {
        Error e = Error::make("decode: number " + v.asNumber().text + ": " + err.text());
        v = json::Value();
        return e;
      }
      v = json::Value(d);
      return {};
    }
    case json::Value::Kind::Int: v = json::Value(static_cast<double>(v.asInt())); return {};
    case json::Value::Kind::Array: {
      Error first;
      for (json::Value& item : v.asArray()) keepFirst(first, convertInPlace(item));
      return first;
    }
    case json::Value::Kind::Object: {
      Error first;
      for (auto& member : v.asObject().members()) keepFirst(first, convertInPlace(member.second));
      return first;
    }
    default: return {};
  }
}

}  // namespace

Error decodeFreeFormOwned(json::Value&& v, json::Object& out) {
  out = json::Object();
  if (v.isNull()) return {};
  if (!v.isObject()) return typeError("answer", "object", v);
  Error err = convertInPlace(v);
  out = std::move(v.asObject());
  return err;
}

Error decodeSubscription(const json::Value& v, Subscription& out) {
  if (v.isNull()) return {};
  if (!v.isObject()) return typeError("subscription", "object", v);
  Error first;
  for (const auto& [key, val] : v.asObject().members()) {
    switch (fieldOf(key, kSubscriptionFields)) {
      case 0: keepFirst(first, setInt64(val, "id", out.ID)); break;
      case 1:
        if (val.isNull()) {
          out.PortalID.reset();
        } else if (val.isString()) {
          out.PortalID = val.asString();
        } else {
          keepFirst(first, typeError("portal_subscription_id", "string", val));
        }
        break;
      case 2: keepFirst(first, setString(val, "tenant", out.Tenant)); break;
      case 3: keepFirst(first, setBool(val, "internet_active", out.InternetActive)); break;
      case 4: keepFirst(first, setBool(val, "abuse_isolated", out.AbuseIsolated)); break;
      default: break;
    }
  }
  return first;
}

Error decodeLine(const json::Value& v, Line& out) {
  if (v.isNull()) return {};
  if (!v.isObject()) return typeError("line", "object", v);
  Error first;
  for (const auto& [key, val] : v.asObject().members()) {
    switch (fieldOf(key, kLineFields)) {
      case 0: keepFirst(first, setString(val, "circuit_id", out.CircuitID)); break;
      case 1: keepFirst(first, setString(val, "tier", out.Tier)); break;
      case 2: keepFirst(first, setString(val, "walled_state", out.WalledState)); break;
      default: break;
    }
  }
  return first;
}

Error decodeEnvelope(const json::Value& v, Subscription& sub, std::vector<Line>& lines) {
  if (v.isNull()) return {};
  if (!v.isObject()) return typeError("envelope", "object", v);
  Error first;
  for (const auto& [key, val] : v.asObject().members()) {
    switch (fieldOf(key, kEnvelopeFields)) {
      case 0: keepFirst(first, decodeSubscription(val, sub)); break;
      case 1: keepFirst(first, decodeLines(val, lines)); break;
      default: break;
    }
  }
  return first;
}

Error decodeFreeForm(const json::Value& v, json::Object& out) {
  out = json::Object();
  if (v.isNull()) return {};
  if (!v.isObject()) return typeError("answer", "object", v);
  return convertObject(v.asObject(), out);
}

}  // namespace ostrel::core
