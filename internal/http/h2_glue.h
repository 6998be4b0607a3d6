// The nghttp2 side of an HTTP/2 connection: the session's callbacks, each a
// trampoline that casts user_data and calls one member of H2Events, and the
// session options the server runs with.
#pragma once

#include <nghttp2/nghttp2.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostrel::http::detail {

/// What a server session's callbacks call. Frames can arrive for streams that
/// are gone: every member looks its stream up by id.
class H2Events {
 public:
  virtual int onBeginHeaders(const nghttp2_frame& f) = 0;
  virtual int onHeader(const nghttp2_frame& f, std::string_view name, std::string_view value) = 0;
  virtual int onFrameRecv(const nghttp2_frame& f) = 0;
  virtual int onFrameSent(const nghttp2_frame& f) = 0;
  virtual int onData(std::int32_t id, std::string_view data) = 0;
  virtual int onStreamClose(std::int32_t id) = 0;
  /// nghttp2 found a frame at fault and answers it itself; libError tells how
  /// (NGHTTP2_ERR_REFUSED_STREAM: a stream past the concurrency limit).
  virtual int onInvalidFrame(const nghttp2_frame& f, int libError) = 0;
  /// Fills buf with the next bytes of the stream's answer body, setting
  /// NGHTTP2_DATA_FLAG_EOF in flags with the last.
  virtual ssize_t readBody(std::int32_t id, std::uint8_t* buf, std::size_t len, std::uint32_t* flags) = 0;

 protected:
  ~H2Events() = default;
};

class H2Memory;

/// A server session reporting to events, its memory from mem, taking header
/// blocks of up to maxHeaderBytes; null when nghttp2 cannot make one.
nghttp2_session* newServerSession(H2Events& events, H2Memory& mem, std::size_t maxHeaderBytes);

/// The data provider of an answer body (read through H2Events::readBody).
nghttp2_data_provider bodyProvider();

}  // namespace ostrel::http::detail
