// Writing: compact, keys sorted, strings escaped for the response form.
#include "json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace ostrel::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence of two or more bytes at s[i], or 0.
std::size_t utf8Seq(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](std::size_t k, unsigned lo, unsigned hi) { return k < s.size() && at(k) >= lo && at(k) <= hi; };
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
