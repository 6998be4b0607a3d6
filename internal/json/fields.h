// Typed decoding of a JSON object into a record through a table of fields.
//
// A member fills the field named exactly as its key; failing that, the first
// field whose name equals the key under simple case folding (equalFold).
// Members are applied in the order received, so the later of two keys for one
// field counts. null and a missing key leave a plain member as it is (its
// zero value in a new record); null empties an optional member. A value of the
// wrong JSON type fails the record: decoding goes on with the other members
// and the first failure is returned, so the record may be partly filled.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"

namespace ostrel::json {

/// Whether key equals name (ASCII) under Unicode simple case folding: ASCII
/// letters match in either case, U+017F LATIN SMALL LETTER LONG S matches 's'
/// and U+212A KELVIN SIGN matches 'k'; any other non-ASCII byte matches nothing.
bool equalFold(std::string_view key, std::string_view name);

/// What a field takes, as the failure for a wrong value names it. Object is
/// the record itself.
enum class FieldType { Object, Bool, String, Int64 };

struct Rules;

/// One field of a record: its JSON key and the member it fills.
class Field {
 public:
  Field(std::string_view name, bool* out) : name_(name), kind_(Kind::Bool), out_(out) {}
  Field(std::string_view name, std::string* out) : name_(name), kind_(Kind::String), out_(out) {}
  /// A whole number in the 64-bit range; 7.0 and 1e2 fail.
  Field(std::string_view name, std::int64_t* out) : name_(name), kind_(Kind::Int64), out_(out) {}
  Field(std::string_view name, std::optional<bool>* out) : name_(name), kind_(Kind::OptBool), out_(out) {}
  Field(std::string_view name, std::optional<std::string>* out) : name_(name), kind_(Kind::OptString), out_(out) {}

  /// A member with a decoder of its own, Error Decode(const Value&, T&),
  /// given every value of the key, null included.
  template <auto Decode, class T>
  static Field with(std::string_view name, T* out) {
    return Field(name, out, [](const Value& v, void* p) -> Error { return Decode(v, *static_cast<T*>(p)); });
  }

  std::string_view name() const { return name_; }
  /// Fills the member from v, one member of the record's object.
  Error fill(const Value& v, const Rules& rules) const;

 private:
  enum class Kind : unsigned char { Bool, String, Int64, OptBool, OptString, Custom };
  using Custom = Error (*)(const Value&, void*);

  Field(std::string_view name, void* out, Custom decode)
      : name_(name), kind_(Kind::Custom), out_(out), custom_(decode) {}

  std::string_view name_;
  Kind kind_;
  void* out_;
  Custom custom_ = nullptr;
};

/// How a record is decoded: whether unknown keys fail, and the failure texts.
struct Rules {
  /// The record's name, given to wrongType with FieldType::Object when the
  /// value is neither an object nor null.
  std::string_view record;
  /// A key that fills no field fails the record (else it is skipped).
  bool refuseUnknown = false;
  /// The failure for a value of the wrong type; for Int64 also a number that
  /// is no 64-bit integer.
  Error (*wrongType)(std::string_view field, FieldType want, const Value& got) = nullptr;
  /// The failure for an unknown key, when those are refused.
  Error (*unknownKey)(std::string_view key) = nullptr;
};

/// Decodes v into fields: null fills nothing, an object fills them from its
/// members, any other value fails.
Error decodeFields(const Value& v, std::span<const Field> fields, const Rules& rules);

}  // namespace ostrel::json
