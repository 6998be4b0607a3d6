// Typed decoding through field tables, and the key fold it matches with.
#include "json/fields.h"

#include <utility>

namespace ostrel::json {

namespace {

// Folds only A to Z, whatever the locale; every other byte passes through unchanged.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Stores a decoded value into a plain or an optional member.
template <class T>
void put(void* out, bool optional, T value) {
  // out must point to a std::optional<T> when optional is set, else to a plain T; fill chooses
  // this from kind_.
  if (optional) {
    *static_cast<std::optional<T>*>(out) = std::move(value);
  } else {
    *static_cast<T*>(out) = std::move(value);
  }
}

// The field a key fills, or nullptr: the exact name first, then folded.
const Field* fieldOf(std::span<const Field> fields, std::string_view key) {
  // The exact pass runs first, so with fields "ID" and "id" the key "id" fills "id" even when "ID"
  // is listed first.
  for (const Field& f : fields) {
    if (f.name() == key) return &f;
  }
  for (const Field& f : fields) {
    if (equalFold(key, f.name())) return &f;
  }
  return nullptr;
}

}  // namespace

bool equalFold(std::string_view key, std::string_view name) {
  // The only characters outside ASCII whose simple case folding is an ASCII
  // letter.
  static constexpr std::string_view kelvin = "\xE2\x84\xAA";  // U+212A, folds to k
  static constexpr std::string_view longS = "\xC5\xBF";       // U+017F, folds to s
  std::size_t i = 0;
  // Walks name one ASCII char at a time and takes one to three key bytes for each: the Kelvin sign
  // followed by "ind" matches "kind", and i ends at 6, the key's size.
  for (char want : name) {
    if (i >= key.size()) return false;
    char got;
    if (static_cast<unsigned char>(key[i]) < 0x80) {
      got = key[i];
      ++i;
    } else if (key.substr(i).starts_with(kelvin)) {
      got = 'k';
      i += kelvin.size();
    } else if (key.substr(i).starts_with(longS)) {
      got = 's';
      i += longS.size();
    } else {
      return false;
    }
    if (lowerASCII(got) != lowerASCII(want)) return false;
  }
  // Key bytes left over fail the match: "kinds" does not match "kind".
  return i == key.size();
}

Error Field::fill(const Value& v, const Rules& rules) const {
  if (kind_ == Kind::Custom) return custom_(v, out_);
  const bool optional = kind_ == Kind::OptBool || kind_ == Kind::OptString;
  // Null resets an optional member and leaves a plain member untouched, with no error.
  if (v.isNull()) {
    if (kind_ == Kind::OptBool) static_cast<std::optional<bool>*>(out_)->reset();
    if (kind_ == Kind::OptString) static_cast<std::optional<std::string>*>(out_)->reset();
    return {};
  }
  switch (kind_) {
    case Kind::Bool:
    case Kind::OptBool:
      if (!v.isBool()) return rules.wrongType(name_, FieldType::Bool, v);
      put(out_, optional, v.asBool());
      return {};
    case Kind::String:
    case Kind::OptString:
      if (!v.isString()) return rules.wrongType(name_, FieldType::String, v);
      put(out_, optional, v.asString());
      return {};
    case Kind::Int64:
      if (v.kind() == Value::Kind::Int) {
        *static_cast<std::int64_t*>(out_) = v.asInt();
        return {};
      }
      // The number's text goes through toInt64, which needs the whole text to parse as an integer,
      // so "7.0" and "1e2" fail.
      if (v.kind() == Value::Kind::Number) {
        auto [n, err] = toInt64(v.asNumber());
        if (!err) {
          *static_cast<std::int64_t*>(out_) = n;
          return {};
        }
      }
      return rules.wrongType(name_, FieldType::Int64, v);
    // Unreachable: Custom already returned at the top.
    case Kind::Custom: break;
  }
  return {};
}

Error decodeFields(const Value& v, std::span<const Field> fields, const Rules& rules) {
  // Null fills nothing and succeeds.
  if (v.isNull()) return {};
  if (!v.isObject()) return rules.wrongType(rules.record, FieldType::Object, v);
  Error first;
  // Members apply in the order received, so a later duplicate key overwrites the value the earlier
  // one wrote.
  for (const auto& [key, val] : v.asObject().members()) {
    Error err;
    if (const Field* f = fieldOf(fields, key)) {
      err = f->fill(val, rules);
    } else if (rules.refuseUnknown) {
      err = rules.unknownKey(key);
    }
    // Decoding goes on past a failure; only the first error is returned.
    if (err && !first) first = std::move(err);
  }
  return first;
}

}  // namespace ostrel::json
