// The daemon's command line: -config <path> and -version, with one or two
// dashes and "=" forms. Parsing is a pure function so that main only prints
// and exits.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::flags {

inline constexpr const char* kDefaultConfig = "/etc/ostrel/config.yaml";

struct Options {
  std::string config = kDefaultConfig;
  bool version = false;
};

/// What the command line asks for. When exit is set the process writes
/// errText to standard error and ends with status; otherwise opts holds the
/// options (arguments after the first non-option are ignored).
struct Outcome {
  Options opts;
  bool exit = false;
  int status = 0;
  std::string errText;
};

/// args are the arguments after the program path; argv0 names the program in
/// the usage text.
Outcome parse(std::string_view argv0, const std::vector<std::string>& args);

/// "Usage of <argv0>:" and one entry per option.
std::string usage(std::string_view argv0);

/// s in double quotes with escapes: \a \b \f \n \r \t \v \\ \", other control
/// bytes and bytes that are not valid UTF-8 as \xNN, non-printing characters
/// as \uNNNN or \UNNNNNNNN, printable characters as they are.
std::string quote(std::string_view s);

}  // namespace ostrel::flags
