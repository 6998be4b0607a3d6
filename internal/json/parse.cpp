// Parsing: the first JSON value of a text, numbers kept as their text.
#include "json/json.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>

namespace ostrel::json {

namespace {

namespace bj = boost::json;

// Builds a Value from the parser's events with an explicit stack, so deep
// nesting costs heap, not call depth.
class Builder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  Builder() { stack_.reserve(4); }

  Value takeRoot() { return std::move(root_); }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code&) { return open(false); }
  bool on_array_end(std::size_t, bj::error_code&) { return close(); }
  bool on_object_begin(bj::error_code&) { return open(true); }
  bool on_object_end(std::size_t, bj::error_code&) { return close(); }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    add(Value(std::move(text_)));
    text_.clear();
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    stack_.back().key.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    stack_.back().key.append(s.data(), s.size());
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_double(double, bj::string_view s, bj::error_code&) { return number(s); }

  bool on_bool(bool b, bj::error_code&) {
    add(Value(b));
    return true;
  }
  bool on_null(bj::error_code&) {
    add(Value());
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  struct Frame {
    bool isObject = false;
    Array arr;
    Object obj;
    std::string key;
  };

  bool open(bool isObject) {
    stack_.emplace_back();
    stack_.back().isObject = isObject;
    return true;
  }

  bool close() {
    Frame& f = stack_.back();
    Value v = f.isObject ? Value(std::move(f.obj)) : Value(std::move(f.arr));
    stack_.pop_back();
    add(std::move(v));
    return true;
  }

  bool number(bj::string_view s) {
    text_.append(s.data(), s.size());
    add(Value(Number{std::move(text_)}));
    text_.clear();
    return true;
  }

  void add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    if (top.isObject) {
      // Room for a few members at once: most objects are small records.
      if (top.obj.empty()) top.obj.reserve(4);
      top.obj.append(std::move(top.key), std::move(v));
      top.key.clear();
    } else {
      top.arr.push_back(std::move(v));
    }
  }

  std::vector<Frame> stack_;
  std::string text_;  // the string or number being collected
  Value root_;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Parsed parseFirst(std::string_view text) {
  Parsed out;
  try {
    bj::parse_options opt;
    opt.max_depth = 10000;
    opt.allow_invalid_utf8 = true;
    bj::basic_parser<Builder> p(opt);
    bj::error_code ec;
    // With the end of input declared, the parser stops after the first value
    // and the blanks that follow it, and reports a value cut short as an error.
    std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (ec || !p.done()) {
      out.err = Error::make(ec ? ec.message() : std::string("incomplete JSON"));
      return out;
    }
    // A value never ends in a blank, so stepping back over blanks finds its end.
    while (n > 0 && isBlank(text[n - 1])) {
      --n;
    }
    out.value = p.handler().takeRoot();
    out.consumed = n;
  } catch (const std::exception& e) {
    out.value = Value();
    out.err = Error::make(e.what());
  }
  return out;
}

namespace {

// For a number text that does not fit a double: whether it is too large (as
// opposed to too close to zero). Its magnitude is >= 1 exactly when the
// position of its first significant digit, counted from the point, is > 0.
bool tooLarge(std::string_view t) {
  std::size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
  long long lead = 0;   // digits before the point, leading zeros skipped
  long long zeros = 0;  // zeros right after the point before a significant digit
  bool significant = false;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    significant = significant || t[i] != '0';
    lead += significant ? 1 : 0;
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      if (lead == 0 && !significant) {
        if (t[i] == '0') {
          ++zeros;
        } else {
          significant = true;
        }
      }
    }
  }
  long long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
      neg = t[i] == '-';
      ++i;
    }
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      exp = std::min<long long>(exp * 10 + (t[i] - '0'), 1'000'000'000);
    }
    exp = neg ? -exp : exp;
  }
  long long pos = lead > 0 ? lead + exp : exp - zeros;
  return pos > 0;
}

}  // namespace

Result<double> toDouble(const Number& n) {
  Result<double> r;
  const std::string& t = n.text;
  // A JSON number starts with a digit or '-' and a digit; this keeps out the
  // "inf" and "nan" that from_chars would take.
  std::size_t d = (!t.empty() && t[0] == '-') ? 1 : 0;
  if (d >= t.size() || t[d] < '0' || t[d] > '9') {
    r.err = Error::make("not a number: " + t);
    return r;
  }
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), r.value);
  if (ec == std::errc::result_out_of_range && ptr == t.data() + t.size() && !tooLarge(t)) {
    // Too close to zero for a double: it reads as zero of its sign.
    r.value = (!t.empty() && t[0] == '-') ? -0.0 : 0.0;
    return r;
  }
  if (ec != std::errc() || ptr != t.data() + t.size()) {
    r.value = 0;
    r.err = Error::make(ec == std::errc::result_out_of_range ? "number out of range: " + t : "not a number: " + t);
  }
  return r;
}

Result<std::int64_t> toInt64(const Number& n) {
  Result<std::int64_t> r;
  const std::string& t = n.text;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), r.value);
  if (ec != std::errc() || ptr != t.data() + t.size() || t.empty()) {
    r.value = 0;
    r.err = Error::make(ec == std::errc::result_out_of_range ? "integer out of range: " + t : "not an integer: " + t);
  }
  return r;
}

}  // namespace ostrel::json
