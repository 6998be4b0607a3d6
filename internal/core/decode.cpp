// Typed decoding of the core's answers: the records as field tables over
// json::decodeFields (unknown keys skipped), and the free-form answers.
#include <string>
#include <string_view>

#include "core/decode.h"
#include "json/fields.h"

namespace ostrel::core {

namespace {

// Number, Int and Double all read as "number", so messages name the JSON type and not how the
// parser stored the value; a kind outside the switch gives "value".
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

// Builds the text every type failure here shares: field "tier", want "string", given true gives
// decode: "tier": want string, got boolean.
Error typeError(std::string_view field, std::string_view want, const json::Value& got) {
  std::string t = "decode: \"";
  t += field;
  t += "\": want ";
  t += want;
  t += ", got ";
  t += kindName(got);
  return Error::make(std::move(t));
}

const char* typeName(json::FieldType t) {
  switch (t) {
    case json::FieldType::Object: return "object";
    case json::FieldType::Bool: return "boolean";
    case json::FieldType::String: return "string";
    case json::FieldType::Int64: return "integer";
  }
  return "value";
}

Error wrongType(std::string_view field, json::FieldType want, const json::Value& got) {
  // Only an Int64 field given a Number takes this path, and the message quotes the number's own
  // text in place of its kind.
  if (want == json::FieldType::Int64 && got.kind() == json::Value::Kind::Number) {
    // A number, but a fraction, an exponent or out of range.
    return Error::make("decode: \"" + std::string(field) + "\": want an integer, got " + got.asNumber().text);
  }
  return typeError(field, typeName(want), got);
}

// Once one error is kept, later ones are dropped, so the first failure in decoding order is the
// one reported.
void keepFirst(Error& first, Error e) {
  if (e && !first) first = std::move(e);
}

Error decodeLines(const json::Value& v, std::vector<Line>& lines) {
  // Null means no lines: the vector is emptied and nothing fails. A non-array returns before
  // clearing, so lines keeps whatever it held.
  if (v.isNull()) {
    lines.clear();
    return {};
  }
  if (!v.isArray()) return typeError("lines", "array", v);
  lines.clear();
  lines.reserve(v.asArray().size());
  Error first;
  // Every item is decoded and appended even after a failure, so lines keeps one entry per array
  // item, some partly filled, and only the first error is returned.
  for (const json::Value& item : v.asArray()) {
    Line l;
    keepFirst(first, decodeLine(item, l));
    lines.push_back(std::move(l));
  }
  return first;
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

Error decodeFreeForm(json::Value&& v, json::Object& out) {
  // Reset first, so every return leaves out holding either the empty object or the converted one.
  out = json::Object();
  if (v.isNull()) return {};
  if (!v.isObject()) return typeError("answer", "object", v);
  // A conversion error does not stop the move: out still gets the object, with each unconvertible
  // number turned to null, and the first error is returned with it.
  Error err = convertInPlace(v);
  out = std::move(v.asObject());
  return err;
}

Error decodeSubscription(const json::Value& v, Subscription& out) {
  const json::Field fields[] = {
      {"id", &out.ID},
      {"portal_subscription_id", &out.PortalID},
      {"tenant", &out.Tenant},
      {"internet_active", &out.InternetActive},
      {"abuse_isolated", &out.AbuseIsolated},
  };
  // The record name goes into decodeFields' messages, and wrongType builds the text for a field
  // that has the wrong JSON type.
  return json::decodeFields(v, fields, {.record = "subscription", .wrongType = wrongType});
}

Error decodeLine(const json::Value& v, Line& out) {
  const json::Field fields[] = {
      {"circuit_id", &out.CircuitID},
      {"tier", &out.Tier},
      {"walled_state", &out.WalledState},
  };
  return json::decodeFields(v, fields, {.record = "line", .wrongType = wrongType});
}

Error decodeEnvelope(const json::Value& v, Subscription& sub, std::vector<Line>& lines) {
  // Each nested value is handed to decodeSubscription or decodeLines, which fill sub and lines
  // directly.
  const json::Field fields[] = {
      json::Field::with<decodeSubscription>("subscription", &sub),
      json::Field::with<decodeLines>("lines", &lines),
  };
  return json::decodeFields(v, fields, {.record = "envelope", .wrongType = wrongType});
}

}  // namespace ostrel::core
