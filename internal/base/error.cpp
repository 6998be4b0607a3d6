/*
 * Prefixes a failure's text with "prefix: " in one reserved allocation; success is returned
 * unchanged.
 */
#include "base/error.h"

namespace ostrel {

Error Error::wrap(std::string_view prefix) const {
  if (!failed_) {
    return *this;
  }
  std::string t;
  t.reserve(prefix.size() + 2 + text_.size());
  t.append(prefix).append(": ").append(text_);
  return make(std::move(t));
}

}  // namespace ostrel
