// Parses the input's first value; what parses must write, and what is written
// parses back to a value that writes the same text again. (Invalid UTF-8 is
// written as \ufffd, which reads back as U+FFFD and is then written raw: such
// a text settles after one more round.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"

static std::string rewrite(const std::string& text, ostrel::json::WriteOptions opt) {
  ostrel::json::Parsed p = ostrel::json::parseFirst(text);
  if (p.err || p.consumed != text.size()) {
    std::abort();
  }
  return ostrel::json::toString(p.value, opt);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ostrel::json::Parsed p = ostrel::json::parseFirst(text);
  if (p.err) {
    return 0;
  }
  if (p.consumed > size) {
    std::abort();
  }
  for (bool html : {true, false}) {
    ostrel::json::WriteOptions opt{.escapeHtml = html};
    std::string once = ostrel::json::toString(p.value, opt);
    std::string twice = rewrite(once, opt);
    if (twice != rewrite(twice, opt)) {
      std::abort();
    }
    if (once.find("\\ufffd") == std::string::npos && twice != once) {
      std::abort();
    }
  }
  return 0;
}
