/*
 * Checks that logLevel maps only the four exact lowercase words to their levels and falls back to
 * Info for anything else: other letter cases, a leading space, an empty word and a longer word.
 */
#include "run.h"

#include <gtest/gtest.h>

namespace ostrel::ostreld {
namespace {

TEST(LogLevel, ExactWordsOnly) {
  struct Case {
    const char* word;
    log::Level want;
  };
  const Case cases[] = {{"debug", log::Level::Debug}, {"info", log::Level::Info},  {"warn", log::Level::Warn},
                        {"error", log::Level::Error}, {"WARN", log::Level::Info},  {"Error", log::Level::Info},
                        {"", log::Level::Info},       {" warn", log::Level::Info}, {"warning", log::Level::Info}};
  for (const auto& c : cases) {
    EXPECT_EQ(logLevel(c.word), c.want) << c.word;
  }
}

}  // namespace
}  // namespace ostrel::ostreld
