// JSON values, parsing and the project's writer.
//
// Parsing keeps what typed decoding needs and Boost.JSON 1.81 loses: every
// number keeps its text (so 7 and 7.0 differ, and doubles come from the text
// with correct rounding), and objects keep every member in the order received,
// duplicate keys included (so "the later key counts" can be applied in order).
//
// Writing: compact, object keys in ascending byte order at every depth (for a
// key given twice, the later value), strings escaped as the response form asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace ostrel::json {

class Value;
using Member = std::pair<std::string, Value>;
using Array = std::vector<Value>;

/// An object's members in the order received or added. Duplicates are kept;
/// `find` returns the last member with the key (the later key counts).
class Object {
 public:
  Object() = default;
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  /// Sets key to value: replaces the last member with that key, or appends.
  void set(std::string key, Value v);
  /// Appends without looking for an existing key.
  void append(std::string key, Value v);
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }
  // Defined below Value: a complete Value is needed to size a member.
  std::size_t size() const;
  bool empty() const;
  void reserve(std::size_t n);

 private:
  std::vector<Member> members_;
};

/// A number as it came: its JSON text. Conversions are explicit.
struct Number {
  std::string text;
};

class Value {
 public:
  enum class Kind { Null, Bool, Number, Int, Double, String, Array, Object };

  Value() = default;  // null
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();                 // iterative: deep nesting cannot exhaust the stack
  Value(std::nullptr_t) {}  // null
  Value(bool b) : v_(b) {}
  Value(std::int64_t i) : v_(i) {}  // written in decimal
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}             // written in the shortest round-trip form
  Value(Number n) : v_(std::move(n)) {}  // a parsed number, by its text
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::make_shared<json::Array>(std::move(a))) {}
  Value(Object o) : v_(std::make_shared<json::Object>(std::move(o))) {}

  Kind kind() const;
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isString() const { return kind() == Kind::String; }
  bool isObject() const { return kind() == Kind::Object; }
  bool isArray() const { return kind() == Kind::Array; }
  /// Any of Number, Int, Double.
  bool isNumber() const;

  bool asBool() const;
  const std::string& asString() const;
  const Number& asNumber() const;  // Kind::Number only
  std::int64_t asInt() const;      // Kind::Int only
  double asDouble() const;         // Kind::Double only
  const json::Array& asArray() const;
  json::Array& asArray();
  const json::Object& asObject() const;
  json::Object& asObject();

 private:
  std::variant<std::monostate, bool, json::Number, std::int64_t, double, std::string, std::shared_ptr<json::Array>,
               std::shared_ptr<json::Object>>
      v_;
};

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline void Object::reserve(std::size_t n) { members_.reserve(n); }

/// The result of parsing the first complete value of a text.
struct Parsed {
  Value value;
  std::size_t consumed = 0;  // bytes of the value, leading blanks included
  Error err;                 // empty input fails with an end-of-input error
};

/// Parses the first complete JSON value at the start of text (blanks before it
/// allowed); whatever follows is left for the caller. Invalid UTF-8 inside
/// strings is kept as raw bytes. Nesting deeper than 10000 fails.
Parsed parseFirst(std::string_view text);

/// A number's text as a double, correctly rounded; fails when out of range
/// (1e400). "-0" gives negative zero.
Result<double> toDouble(const Number& n);
/// A number's text as a signed 64-bit integer; fails for a fraction, an
/// exponent or a value out of range.
Result<std::int64_t> toInt64(const Number& n);

struct WriteOptions {
  /// Escape < > & as \u003c \u003e \u0026 (responses and core bodies); log
  /// lines leave them as they are.
  bool escapeHtml = true;
};

/// Appends v in compact form. Keys sorted by bytes at every depth (duplicates:
/// the later value, written once). Doubles and parsed Numbers are written in
/// the shortest form that reads back the same double: plain decimal when 0 or
/// 1e-6 <= |x| < 1e21, otherwise with an exponent such as 1e-7 or 1e+21; a
/// parsed Number whose text does not convert is written as null.
void write(std::string& out, const Value& v, WriteOptions opt = {});
std::string toString(const Value& v, WriteOptions opt = {});

/// Appends s as a JSON string (quotes included) under the escaping rules:
/// \" \\ \b \f \n \r \t, other bytes below 0x20 as \u00xx (lower-case hex),
/// U+2028 U+2029 as \u2028 \u2029, <>& as above when escapeHtml, each byte that
/// is not part of valid UTF-8 as \ufffd.
void writeString(std::string& out, std::string_view s, WriteOptions opt = {});

/// Appends a double in the shortest round-trip form described above.
void writeDouble(std::string& out, double d);

}  // namespace ostrel::json
