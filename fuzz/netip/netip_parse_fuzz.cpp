// Address and address-and-port parsing on arbitrary text: whatever parses has
// a canonical text that parses back to the same address and is stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "netip/netip.h"

namespace {

void checkRoundTrip(const ostrel::netip::Addr& a) {
  std::string text = a.toString();
  auto back = ostrel::netip::parseAddr(text);
  if (!back || !(*back == a) || back->toString() != text) {
    std::abort();
  }
  ostrel::netip::Addr u = a.unmap();
  if (!u.valid() || (a.is4In6() && (!u.is4() || !u.zone().empty()))) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto a = ostrel::netip::parseAddr(text)) {
    checkRoundTrip(*a);
  }
  if (auto ap = ostrel::netip::parseAddrPort(text)) {
    checkRoundTrip(ap->addr);
    auto again = ostrel::netip::parseAddrPort(ostrel::netip::joinHostPort(ap->addr, ap->port));
    if (!again || !(again->addr == ap->addr) || again->port != ap->port) {
      std::abort();
    }
  }
  return 0;
}
