// Pieces of the text exposition format shared by the registry and the process
// series.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::metrics::detail {

/// "# HELP name help" and "# TYPE name type" lines.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help);

/// A label value with backslash, double quote and line feed escaped.
void appendLabelValue(std::string& out, std::string_view v);

/// A sample value: integers as such, other values in the shortest form that
/// reads back the same.
void appendValue(std::string& out, double v);

}  // namespace ostrel::metrics::detail
