// The value of a text that the test expects to parse.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "json/json.h"

namespace ostrel::json {

inline Value parseOk(std::string_view text) {
  Parsed p = parseFirst(text);
  EXPECT_FALSE(p.err) << text << ": " << p.err.text();
  return p.value;
}

}  // namespace ostrel::json
