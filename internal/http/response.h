// What both protocols share of an answer: the buffered writer a handler
// writes into, the status line's texts, the Date, and which of the handler's
// fields go on the wire and how.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/text.h"
#include "http/request.h"

namespace ostrel::http::detail {

/// Buffers one answer.
class BufferedWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (status == 0) status = (s < 100 || s > 999) ? 500 : s;
  }
  void write(std::string_view b) override {
    if (status == 0) status = 200;
    body.append(b);
  }
  int finalStatus() const { return status ? status : 200; }

  Headers headers;
  int status = 0;
  std::string body;
};

/// Reason phrase for a status line; empty for a status without one.
std::string_view statusText(int code);

/// Whether a status may carry a body.
inline bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

/// The Date header value for now, cached per second and thread.
std::string_view httpDate();
/// The whole Date field line of HTTP/1.1 for now, "Date: <httpDate>\r\n".
std::string_view httpDateField();

/// Whether a field a handler set may go on the wire: its name is a token
/// without separators or white space, and it is none of the fields that
/// describe the connection or the framing, which the server writes itself
/// (Connection, Keep-Alive, Proxy-Connection, Transfer-Encoding, Upgrade,
/// Content-Length), in any case.
bool answerFieldAllowed(std::string_view name);

/// A value's byte as it goes on the wire: CR and LF would end the field and
/// NUL is refused by HTTP/2 peers, so each becomes a space.
constexpr char answerValueChar(char c) { return c == '\r' || c == '\n' || c == '\0' ? ' ' : c; }

/// Eight bytes of s from at, as one word.
inline std::uint64_t wordAt(std::string_view s, std::size_t at) {
  std::uint64_t w;
  std::memcpy(&w, s.data() + at, sizeof w);
  return w;
}

/// Whether a word holds a byte below n (n at most 128): exact for the word as
/// a whole, not for which byte it is.
constexpr bool hasByteBelow(std::uint64_t w, unsigned n) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  return ((w - kOnes * n) & ~w & (kOnes * 0x80)) != 0;
}

/// Whether no byte of v is one answerValueChar changes: eight at a time while
/// none is below 14 (CR is 13), byte by byte from a word that has one.
inline bool answerValueClean(std::string_view v) {
  std::size_t i = 0;
  while (i + 8 <= v.size() && !hasByteBelow(wordAt(v, i), '\r' + 1)) i += 8;
  for (; i < v.size(); ++i) {
    if (answerValueChar(v[i]) != v[i]) return false;
  }
  return true;
}

/// Calls f(name, value) for each field of h that answerFieldAllowed, in order,
/// with the value cleaned by answerValueChar; returns whether a Date was among
/// them. The one policy for the answers of HTTP/1.1 and HTTP/2.
template <class F>
bool forEachAnswerField(const Headers& h, F&& f) {
  bool hasDate = false;
  for (const auto& [name, value] : h.all()) {
    if (!answerFieldAllowed(name)) continue;
    if (asciiEqualFold(name, "Date")) hasDate = true;
    // Almost every value goes as it is, without a copy.
    if (answerValueClean(value)) {
      f(std::string_view(name), std::string_view(value));
      continue;
    }
    std::string clean(value);
    for (char& ch : clean) ch = answerValueChar(ch);
    f(std::string_view(name), std::string_view(clean));
  }
  return hasDate;
}

}  // namespace ostrel::http::detail
