// The allocator every nghttp2 session uses.
#pragma once

#include <nghttp2/nghttp2.h>

namespace ostrel::http::detail {

/// Small blocks from malloc; blocks of 8 KiB and more straight from mmap, so
/// the untouched pages of nghttp2's 16 KiB frame buffer on an idle connection
/// never become resident (a recycled heap block would be, in full).
nghttp2_mem* h2Allocator();

}  // namespace ostrel::http::detail
