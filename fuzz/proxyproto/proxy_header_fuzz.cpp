// The PROXY header parser on arbitrary bytes: a header it takes is taken the
// same from its own bytes and from any longer input, never reaches past the
// input or the size bound, and is not complete one byte earlier; a refusal
// stands whatever follows; more is asked for only below the size bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "proxyproto/proxyproto.h"

namespace {

using namespace ostrel::proxyproto;

void check(bool ok) {
  if (!ok) std::abort();
}

bool sameHeader(const Header& a, const Header& b) {
  return a.version == b.version && a.local == b.local && a.source == b.source && a.sourcePort == b.sourcePort &&
         a.destination == b.destination && a.destinationPort == b.destinationPort;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  const Outcome o = parse(in);
  std::vector<std::uint8_t> longer(data, data + size);
  longer.push_back(size ? data[0] : 0);
  const Outcome more = parse(longer);
  switch (o.status) {
    case Status::Done: {
      check(o.length > 0 && o.length <= size && o.length <= kMaxHeader);
      const Outcome own = parse(in.first(o.length));
      check(own.status == Status::Done && own.length == o.length && sameHeader(own.header, o.header));
      check(parse(in.first(o.length - 1)).status == Status::NeedMore);
      check(more.status == Status::Done && more.length == o.length && sameHeader(more.header, o.header));
      if (o.header.version == Version::V1) {
        check(o.length <= kMaxV1 && data[o.length - 2] == '\r' && data[o.length - 1] == '\n');
      }
      if (!o.header.local) {
        const Header& h = o.header;
        check(h.source.valid() && h.destination.valid() && h.source.is4() == h.destination.is4());
        check(h.source.zone().empty() && h.destination.zone().empty());
      }
      break;
    }
    case Status::NeedMore: check(size < kMaxHeader); break;
    case Status::Failed:
      check(!o.detail.empty() && o.failure != Failure::Timeout && o.failure != Failure::Closed);
      check(more.status == Status::Failed && more.failure == o.failure);
      break;
  }
  return 0;
}
