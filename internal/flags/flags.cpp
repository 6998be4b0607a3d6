/*
 * Turns the daemon's arguments into an Outcome: parse walks them left to right, stops at the first
 * non-option, a lone "-" or "--", and takes -config and -version with one or two dashes. Values
 * come after "=", or for -config from the next argument. Errors go through fail, which sets status
 * 2 and appends the usage text; -h or -help returns only the usage, with status 0.
 */
#include "flags/flags.h"

#include <string>
#include <string_view>

namespace ostrel::flags {
namespace {

bool parseBool(std::string_view v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

// Example: an unknown "-x" yields "flag provided but not defined: -x", a newline, then the usage
// text.
Outcome fail(std::string_view argv0, std::string msg) {
  Outcome o;
  o.exit = true;
  o.status = 2;
  o.errText = std::move(msg);
  o.errText.push_back('\n');
  o.errText.append(usage(argv0));
  return o;
}

}  // namespace

std::string usage(std::string_view argv0) {
  std::string u = "Usage of ";
  u.append(argv0);
  u.append(":\n");
  u.append("  -config string\n    \tconfig file (default ");
  u.append(quote(kDefaultConfig));
  u.append(")\n");
  u.append("  -version\n    \tprint version and exit\n");
  return u;
}

Outcome parse(std::string_view argv0, const std::vector<std::string>& args) {
  Outcome result;
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& s = args[next];
    if (s.size() < 2 || s[0] != '-') {
      break;  // a non-option, a lone "-" included, ends the options
    }
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        break;  // "--"
      }
    }
    std::string_view name = std::string_view(s).substr(dashes);
    // Catches a third dash or an empty name, such as "---v" or "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(argv0, "bad flag syntax: " + s);
    }
    ++next;

    bool hasValue = false;
    std::string_view value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    if (name == "config") {
      if (!hasValue) {
        if (next == args.size()) {
          return fail(argv0, "flag needs an argument: -config");
        }
        // Takes the next argument as it is, so "-config -version" sets the config path to
        // "-version".
        value = args[next++];
      }
      result.opts.config = std::string(value);
    } else if (name == "version") {
      // A bare -version means true; only the "=" form, as in -version=false, can set it false.
      bool b = true;
      if (hasValue && !parseBool(value, b)) {
        return fail(argv0, "invalid boolean value " + quote(value) + " for -version: parse error");
      }
      result.opts.version = b;
    } else if (name == "h" || name == "help") {
      result.exit = true;
      result.status = 0;
      result.errText = usage(argv0);
      return result;
    } else {
      return fail(argv0, "flag provided but not defined: -" + std::string(name));
    }
  }
  return result;
}

}  // namespace ostrel::flags
