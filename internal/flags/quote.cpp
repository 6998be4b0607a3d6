// Double-quoted texts for the command line's messages.
#include <cstdint>
#include <string>
#include <string_view>

#include "flags/flags.h"

namespace ostrel::flags {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes
// there are not valid UTF-8 (overlong forms, surrogates and values above
// U+10FFFF included).
std::size_t decodeRune(std::string_view s, std::size_t i, char32_t& r) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    return 0;
  }
  r = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xc0) != 0x80) {
      return 0;
    }
    r = (r << 6) | (b(k) & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) {
    return 0;
  }
  return n;
}

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII
// space. Controls, format characters, separators other than the space,
// private-use code points and non-characters are not. Unassigned code points
// count as printable: no Unicode tables are carried for them.
bool isPrint(char32_t r) {
  if (r < 0x7f) {
    return r >= 0x20;
  }
  if (r < 0xa0 || r == 0xa0 || r == 0xad) {
    return false;
  }
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kNot[] = {
      {0x600, 0x605},     {0x61c, 0x61c},     {0x6dd, 0x6dd},     {0x70f, 0x70f},     {0x1680, 0x1680},
      {0x180e, 0x180e},   {0x2000, 0x200f},   {0x2028, 0x202f},   {0x205f, 0x2064},   {0x2066, 0x206f},
      {0x3000, 0x3000},   {0xe000, 0xf8ff},   {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},
      {0x110bd, 0x110bd}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
  };
  if ((r & 0xfffe) == 0xfffe) {
    return false;
  }
  for (const Range& x : kNot) {
    if (r >= x.lo && r <= x.hi) {
      return false;
    }
  }
  return true;
}

void appendHex(std::string& out, const char* prefix, std::uint32_t v, int width) {
  out.append(prefix);
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(v >> shift) & 0xf]);
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t r = 0;
    std::size_t n = decodeRune(s, i, r);
    if (n == 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (r < 0x20 || r == 0x7f) {
            appendHex(out, "\\x", r, 2);
          } else if (r < 0x10000) {
            appendHex(out, "\\u", r, 4);
          } else {
            appendHex(out, "\\U", r, 8);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace ostrel::flags
