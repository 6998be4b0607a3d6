// HTTP/2 frames (after the client preface) through the real nghttp2 session
// code, twice: once without time-outs, once with every deadline passed when
// the worker checks them, so that streams are reset and connections closed by
// their deadlines in whatever state the input left them.
#include "session_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  fuzzh::runSession(data, size, true);
  fuzzh::runSession(data, size, true, true);
  return 0;
}
