#include "json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>

namespace ostrel::json {

// ---------------------------------------------------------------------------
// Object and Value

const Value* Object::find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) {
      return &it->second;
    }
  }
  return nullptr;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

void Object::set(std::string key, Value v) {
  if (Value* old = find(key)) {
    *old = std::move(v);
    return;
  }
  members_.emplace_back(std::move(key), std::move(v));
}

void Object::append(std::string key, Value v) { members_.emplace_back(std::move(key), std::move(v)); }

namespace {

// Whether the variant holds an array or object that no other Value shares.
template <class V>
bool soleContainer(const V& v) {
  if (const auto* a = std::get_if<std::shared_ptr<Array>>(&v)) {
    return *a && a->use_count() == 1;
  }
  if (const auto* o = std::get_if<std::shared_ptr<Object>>(&v)) {
    return *o && o->use_count() == 1;
  }
  return false;
}

// Moves the nested containers of v that nobody else holds into pending and
// releases v's own container, so that destroying a deep value never recurses.
void detachChildren(Value& v, std::vector<Value>& pending) {
  auto take = [&](Value& child) {
    if (child.isArray() || child.isObject()) {
      pending.push_back(std::move(child));
    }
  };
  if (v.isArray()) {
    for (Value& c : v.asArray()) {
      take(c);
    }
  } else {
    for (Member& m : v.asObject().members()) {
      take(m.second);
    }
  }
}

}  // namespace

Value::~Value() {
  if (!soleContainer(v_)) {
    return;
  }
  std::vector<Value> pending;
  detachChildren(*this, pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    if (soleContainer(v.v_)) {
      detachChildren(v, pending);
    }
  }
}

Value::Kind Value::kind() const {
  switch (v_.index()) {
    case 1: return Kind::Bool;
    case 2: return Kind::Number;
    case 3: return Kind::Int;
    case 4: return Kind::Double;
    case 5: return Kind::String;
    case 6: return Kind::Array;
    case 7: return Kind::Object;
    default: return Kind::Null;
  }
}

bool Value::isNumber() const {
  Kind k = kind();
  return k == Kind::Number || k == Kind::Int || k == Kind::Double;
}

// The accessors never throw: asking a value for the wrong kind yields an empty
// value of the asked kind (callers check the kind first where input decides).
bool Value::asBool() const {
  const bool* b = std::get_if<bool>(&v_);
  return b != nullptr && *b;
}

const std::string& Value::asString() const {
  static const std::string empty;
  const std::string* s = std::get_if<std::string>(&v_);
  return s != nullptr ? *s : empty;
}

const Number& Value::asNumber() const {
  static const Number empty;
  const Number* n = std::get_if<Number>(&v_);
  return n != nullptr ? *n : empty;
}

std::int64_t Value::asInt() const {
  const std::int64_t* i = std::get_if<std::int64_t>(&v_);
  return i != nullptr ? *i : 0;
}

double Value::asDouble() const {
  const double* d = std::get_if<double>(&v_);
  return d != nullptr ? *d : 0.0;
}

const json::Array& Value::asArray() const {
  static const json::Array empty;
  const auto* p = std::get_if<std::shared_ptr<json::Array>>(&v_);
  return p != nullptr && *p ? **p : empty;
}

const json::Object& Value::asObject() const {
  static const json::Object empty;
  const auto* p = std::get_if<std::shared_ptr<json::Object>>(&v_);
  return p != nullptr && *p ? **p : empty;
}

namespace {

// Mutable access makes the container this value's own first (copies of a
// Value share it until then), so changing one copy never changes another. A
// value of another kind becomes an empty container.
template <class T, class V>
T& ownContainer(V& v) {
  auto* p = std::get_if<std::shared_ptr<T>>(&v);
  if (p == nullptr || !*p) {
    v = std::make_shared<T>();
    p = std::get_if<std::shared_ptr<T>>(&v);
  } else if (p->use_count() > 1) {
    *p = std::make_shared<T>(**p);
  }
  return **p;
}

}  // namespace

json::Array& Value::asArray() { return ownContainer<json::Array>(v_); }
json::Object& Value::asObject() { return ownContainer<json::Object>(v_); }

// ---------------------------------------------------------------------------
// Parsing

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
  long long lead = 0;  // digits before the point, leading zeros skipped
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
    r.err = Error::make(ec == std::errc::result_out_of_range ? "number out of range: " + t
                                                             : "not a number: " + t);
  }
  return r;
}

Result<std::int64_t> toInt64(const Number& n) {
  Result<std::int64_t> r;
  const std::string& t = n.text;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), r.value);
  if (ec != std::errc() || ptr != t.data() + t.size() || t.empty()) {
    r.value = 0;
    r.err = Error::make(ec == std::errc::result_out_of_range ? "integer out of range: " + t
                                                             : "not an integer: " + t);
  }
  return r;
}

// ---------------------------------------------------------------------------
// Writing

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence of two or more bytes at s[i], or 0.
std::size_t utf8Seq(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](std::size_t k, unsigned lo, unsigned hi) {
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  unsigned c = at(i);
  if (c >= 0xC2 && c <= 0xDF) {
    return cont(i + 1, 0x80, 0xBF) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2, 0x80, 0xBF) && cont(i + 3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// What each byte needs: 0 nothing, 1 an escape, 2 an escape under
// escapeHtml, 3 a look at the UTF-8 sequence it starts.
struct EscapeTable {
  unsigned char t[256] = {};
  constexpr EscapeTable() {
    for (int c = 0x80; c < 0x100; ++c) {
      t[c] = 3;
    }
    for (int c = 0; c < 0x20; ++c) {
      t[c] = 1;
    }
    t[static_cast<int>('"')] = 1;
    t[static_cast<int>('\\')] = 1;
    t[static_cast<int>('<')] = 2;
    t[static_cast<int>('>')] = 2;
    t[static_cast<int>('&')] = 2;
  }
};
constexpr EscapeTable kEscape;

void escapeAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: {
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    }
  }
}

}  // namespace

void writeString(std::string& out, std::string_view s, WriteOptions opt) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    unsigned char e = kEscape.t[c];
    if (e == 0 || (e == 2 && !opt.escapeHtml)) {
      ++i;
      continue;
    }
    if (e != 3) {
      out.append(s.data() + run, i - run);
      escapeAscii(out, c);
      run = ++i;
      continue;
    }
    std::size_t n = utf8Seq(s, i);
    if (n == 0) {
      out.append(s.data() + run, i - run);
      out.append("\\ufffd");
      run = ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.data() + run, i - run);
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      run = i;
      continue;
    }
    i += n;
  }
  out.append(s.data() + run, i - run);
  out.push_back('"');
}

void writeDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  if (d == 0) {
    out.append(std::signbit(d) ? "-0" : "0");
    return;
  }
  if (std::fabs(d) < 1e15 && d == std::trunc(d)) {
    // A whole number (counts passed through a double): its decimal digits are
    // the shortest form already.
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, static_cast<std::int64_t>(d));
    out.append(b, r.ptr);
    return;
  }
  // The shortest digits that read back as d, as d.ddde±XX.
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp = 0;
  std::string_view es = sci.substr(epos + 1);
  std::from_chars(es.data() + (es[0] == '+' ? 1 : 0), es.data() + es.size(), exp);
  if (mant[0] == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  char digits[24];
  std::size_t nd = 0;
  for (char c : mant) {
    if (c != '.') {
      digits[nd++] = c;
    }
  }
  double a = std::fabs(d);
  if (a < 1e-6 || a >= 1e21) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, nd - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, exp < 0 ? -exp : exp);
    out.append(eb, er.ptr);
    return;
  }
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, nd);
    return;
  }
  std::size_t intDigits = static_cast<std::size_t>(exp) + 1;
  if (nd <= intDigits) {
    out.append(digits, nd);
    out.append(intDigits - nd, '0');
    return;
  }
  out.append(digits, intDigits);
  out.push_back('.');
  out.append(digits + intDigits, nd - intDigits);
}

namespace {

// One open array or object of the writer. Objects whose keys already rise
// strictly (the usual case for built answers) are written straight from their
// members; others through their slice of the scratch order (from orderBegin):
// sorted, the later of equal keys only.
struct WriteFrame {
  const Array* arr = nullptr;
  const Object* obj = nullptr;
  bool direct = true;
  std::size_t orderBegin = 0;
  std::size_t next = 0;
  std::size_t count = 0;
};

// Per-thread scratch of the writer, reused so that a write allocates nothing
// beyond its output once the thread has warmed up. A write never calls back
// into another, so one set per thread suffices.
struct WriteScratch {
  std::vector<WriteFrame> frames;
  std::vector<const Member*> order;
};

bool keyLess(const Member* a, const Member* b) { return a->first < b->first; }

void openObject(WriteFrame& f, const Object& o, std::vector<const Member*>& order) {
  f.obj = &o;
  const auto& ms = o.members();
  f.count = ms.size();
  bool sorted = true;
  for (std::size_t i = 1; i < ms.size() && sorted; ++i) {
    sorted = ms[i - 1].first < ms[i].first;
  }
  if (sorted) {
    return;
  }
  f.direct = false;
  f.orderBegin = order.size();
  for (const Member& m : ms) {
    order.push_back(&m);
  }
  auto first = order.begin() + static_cast<std::ptrdiff_t>(f.orderBegin);
  if (ms.size() <= 32) {
    // Insertion sort: stable, and without the buffer stable_sort allocates.
    for (auto it = first + 1; it != order.end(); ++it) {
      const Member* m = *it;
      auto hole = it;
      for (; hole != first && keyLess(m, *(hole - 1)); --hole) {
        *hole = *(hole - 1);
      }
      *hole = m;
    }
  } else {
    std::stable_sort(first, order.end(), keyLess);
  }
  // Of equal keys the last given (last in the stable order) is kept.
  std::size_t kept = f.orderBegin;
  for (std::size_t i = f.orderBegin; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) {
      continue;
    }
    order[kept++] = order[i];
  }
  order.resize(kept);
  f.count = kept - f.orderBegin;
}

// Writes iteratively, so nesting depth costs heap, not call depth.
void writeValue(std::string& out, const Value& root, WriteOptions opt) {
  thread_local WriteScratch scratch;
  std::vector<WriteFrame>& stack = scratch.frames;
  std::vector<const Member*>& order = scratch.order;
  stack.clear();
  order.clear();
  const Value* v = &root;
  for (;;) {
    if (v != nullptr) {
      switch (v->kind()) {
        case Value::Kind::Null: out.append("null"); break;
        case Value::Kind::Bool: out.append(v->asBool() ? "true" : "false"); break;
        case Value::Kind::Int: {
          char b[24];
          auto r = std::to_chars(b, b + sizeof b, v->asInt());
          out.append(b, r.ptr);
          break;
        }
        case Value::Kind::Double: writeDouble(out, v->asDouble()); break;
        case Value::Kind::Number: {
          auto [d, err] = toDouble(v->asNumber());
          if (err) {
            out.append("null");
          } else {
            writeDouble(out, d);
          }
          break;
        }
        case Value::Kind::String: writeString(out, v->asString(), opt); break;
        case Value::Kind::Array:
          out.push_back('[');
          stack.emplace_back();
          stack.back().arr = &v->asArray();
          stack.back().count = stack.back().arr->size();
          break;
        case Value::Kind::Object:
          out.push_back('{');
          stack.emplace_back();
          openObject(stack.back(), v->asObject(), order);
          break;
      }
      v = nullptr;
    }
    if (stack.empty()) {
      return;
    }
    WriteFrame& f = stack.back();
    if (f.next == f.count) {
      out.push_back(f.arr != nullptr ? ']' : '}');
      if (!f.direct) {
        order.resize(f.orderBegin);
      }
      stack.pop_back();
      continue;
    }
    if (f.next > 0) {
      out.push_back(',');
    }
    if (f.arr != nullptr) {
      v = &(*f.arr)[f.next];
    } else {
      const Member& m = f.direct ? f.obj->members()[f.next] : *order[f.orderBegin + f.next];
      writeString(out, m.first, opt);
      out.push_back(':');
      v = &m.second;
    }
    ++f.next;
  }
}

}  // namespace

void write(std::string& out, const Value& v, WriteOptions opt) { writeValue(out, v, opt); }

std::string toString(const Value& v, WriteOptions opt) {
  std::string out;
  writeValue(out, v, opt);
  return out;
}

}  // namespace ostrel::json
