// Failures are ordinary values. `Error` is empty for success and carries a text
// otherwise; `Result<T>` pairs a value with an error and unpacks with structured
// bindings: `auto [cfg, err] = config::Load(path); if (err) ...`.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace ostrel {

class Error {
 public:
  Error() = default;

  /// A failure with the given text (an empty text is still a failure).
  static Error make(std::string text) {
    Error e;
    e.failed_ = true;
    e.text_ = std::move(text);
    return e;
  }

  explicit operator bool() const { return failed_; }
  bool ok() const { return !failed_; }
  const std::string& text() const { return text_; }

  /// The same failure with "prefix: " in front of its text; success stays success.
  Error wrap(std::string_view prefix) const;

 private:
  bool failed_ = false;
  std::string text_;
};

template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace ostrel
