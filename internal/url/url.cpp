/*
 * Percent-encodes and decodes bytes against fixed keep-sets, and writes and parses form-encoded
 * query strings. The public escapers each pick one of three constant byte tables and a space rule,
 * then hand off to one shared escape loop. The unescapers share one decode loop that differs only
 * in whether '+' means a space. encodeQuery orders pointers to the pairs by key and writes each
 * half through formEscape; parseQuery splits on '&' and '=' and decodes each half with
 * formUnescape.
 */
#include "url/url.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace ostrel::url {
namespace {

// A set of bytes that stay as they are; every other byte is written %XX.
using ByteSet = std::array<bool, 256>;

// Every ASCII letter and digit is kept, plus each byte of marks. Bytes of 128 and above stay out
// unless listed, so UTF-8 text is always written as %XX.
constexpr ByteSet makeSet(std::string_view marks) {
  ByteSet s{};
  for (int c = 0; c < 256; ++c) {
    s[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  }
  for (char m : marks) {
    s[static_cast<unsigned char>(m)] = true;
  }
  return s;
}

// Unlike kPath, this set lacks '/', ',' and ';', so a slash inside one segment is escaped: "a/b"
// becomes "a%2Fb".
constexpr ByteSet kSegment = makeSet("-._~$&+:=@");
constexpr ByteSet kPath = makeSet("-._~/$&+,:;=@");
// Space is not in this set, so escape reaches it and writes '+' when spaceAsPlus is set.
constexpr ByteSet kForm = makeSet("-_.~");

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Runs of bytes that stay as they are are copied whole.
std::string escape(std::string_view s, const ByteSet& keep, bool spaceAsPlus) {
  // run marks the start of the pending kept bytes, which are flushed in one append when an escaped
  // byte or the end is reached. For example, "a b" gives "a+b" in form mode and "a%20b" with
  // kPath.
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (keep[c]) continue;
    out.append(s.data() + run, i - run);
    if (spaceAsPlus && c == ' ') {
      out.push_back('+');
    } else {
      // The high and low nibbles index the hex table: byte 0xC3 becomes "%C3", and '%' itself
      // (0x25) becomes "%25".
      const char hex[3] = {'%', kUpperHex[c >> 4], kUpperHex[c & 0xF]};
      out.append(hex, 3);
    }
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  return out;
}

// Returns -1 for any non-hex character so that the caller can reject the escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // In path mode the condition passes over '+', so it is copied as part of the run.
    if (c != '%' && !(plusAsSpace && c == '+')) continue;
    out.append(s.data() + run, i - run);
    if (c == '+') {
      out.push_back(' ');
    } else {
      // Both digits must lie inside s. For "%41" (size 3, i 0) the check 2 >= 3 fails and 'A' is
      // produced. A trailing "%4" gives nullopt.
      if (i + 2 >= s.size()) {
        return std::nullopt;
      }
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return std::nullopt;
      }
      // Any byte can come out, NUL and '/' included. The decoded text is not checked again.
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Together with the loop's ++i, this steps past both digits; run then resumes just after
      // them.
      i += 2;
    }
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  return out;
}

}  // namespace

std::string escapePathSegment(std::string_view s) { return escape(s, kSegment, false); }

std::string escapePath(std::string_view decoded) { return escape(decoded, kPath, false); }

std::optional<std::string> unescapePath(std::string_view s) { return unescape(s, false); }

std::string formEscape(std::string_view s) { return escape(s, kForm, true); }

std::optional<std::string> formUnescape(std::string_view s) { return unescape(s, true); }

std::string encodeQuery(const Query& q) {
  // Sorting pointers leaves q itself unchanged. stable_sort keeps equal keys in their given order:
  // b=2, a=1, b=1 is written "a=1&b=2&b=1". An empty q gives "".
  std::vector<const std::pair<std::string, std::string>*> order;
  order.reserve(q.size());
  for (const auto& p : q) {
    order.push_back(&p);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* p : order) {
    if (!out.empty()) {
      out.push_back('&');
    }
    // Key and value are escaped separately, so an '=' or '&' inside them becomes %3D or %26 and
    // cannot split the pair.
    out += formEscape(p->first);
    out.push_back('=');
    out += formEscape(p->second);
  }
  return out;
}

Query parseQuery(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // With no '&' left, the whole remainder is the last pair and raw is cleared to end the loop.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // The whole pair is dropped, so "a=1;b=2" yields nothing from that pair.
    if (pair.empty() || pair.find(';') != std::string_view::npos) {
      continue;
    }
    // The split is at the first '=': "a=b=c" gives key "a" and value "b=c".
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto k = formUnescape(key);
    auto v = formUnescape(value);
    // A pair with a bad escape is dropped and parsing goes on: "a=%zz&b=1" yields only (b, 1).
    if (!k || !v) {
      continue;
    }
    q.emplace_back(std::move(*k), std::move(*v));
  }
  return q;
}

// A linear scan; the view points into q and is valid only while that pair is left untouched.
std::optional<std::string_view> first(const Query& q, std::string_view key) {
  for (const auto& [k, v] : q) {
    if (k == key) {
      return std::string_view(v);
    }
  }
  return std::nullopt;
}

}  // namespace ostrel::url
