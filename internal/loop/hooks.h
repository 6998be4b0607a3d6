// Which private hooks into Asio this build carries (see boost_impl.cpp).
#pragma once

#include <string_view>

namespace ostrel::loop {

/// The hooks compiled in, comma-separated ("descriptor_slots"), or
/// "none": for the start-up record and the build-info series.
std::string_view hooks() noexcept;

}  // namespace ostrel::loop
