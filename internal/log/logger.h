// The JSON line logger: one object per line on standard output, keys "time",
// "level", "msg", then the record's attributes in the order given. Each line
// is written with one write(2) under a lock, so lines never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "timefmt/timefmt.h"

namespace ostrel::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

/// One attribute: a text or an integer.
struct Attr {
  std::string_view key;
  std::variant<std::string_view, std::int64_t> value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, std::int64_t v) : key(k), value(v) {}
  Attr(std::string_view k, int v) : key(k), value(static_cast<std::int64_t>(v)) {}
};

class Logger {
 public:
  using Clock = std::function<timefmt::Time()>;

  /// Writes to fd (standard output by default); clock for tests.
  explicit Logger(Level min, int fd = 1, Clock clock = {});

  bool enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(min_); }
  void log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::Error, msg, attrs); }

  /// The line that log() would write, without the trailing newline (for tests).
  std::string format(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const;

 private:
  Level min_;
  int fd_;
  Clock clock_;
  std::mutex mu_;
};

}  // namespace ostrel::log
