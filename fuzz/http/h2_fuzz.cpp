// HTTP/2 frames (after the client preface) through the real nghttp2 session code.
#include "session_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  fuzzh::runSession(data, size, true);
  return 0;
}
