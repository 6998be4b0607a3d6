// HTTP/1.1 request bytes through the real connection code.
#include "session_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  fuzzh::runSession(data, size, false);
  return 0;
}
