#include "http/h2_glue.h"

#include "http/h2_alloc.h"

namespace ostrel::http::detail {

namespace {

H2Events& events(void* u) { return *static_cast<H2Events*>(u); }

std::string_view text(const std::uint8_t* p, std::size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

int cbBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u) { return events(u).onBeginHeaders(*f); }

int cbHeader(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name, std::size_t namelen,
             const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* u) {
  return events(u).onHeader(*f, text(name, namelen), text(value, valuelen));
}

int cbFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u) { return events(u).onFrameRecv(*f); }

int cbFrameSent(nghttp2_session*, const nghttp2_frame* f, void* u) { return events(u).onFrameSent(*f); }

int cbData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len, void* u) {
  return events(u).onData(id, text(data, len));
}

int cbStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* u) { return events(u).onStreamClose(id); }

ssize_t cbReadBody(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t len, std::uint32_t* flags,
                   nghttp2_data_source*, void* u) {
  return events(u).readBody(id, buf, len, flags);
}

const nghttp2_session_callbacks* callbacks() {
  static nghttp2_session_callbacks* cbs = [] {
    nghttp2_session_callbacks* c = nullptr;
    nghttp2_session_callbacks_new(&c);
    nghttp2_session_callbacks_set_on_begin_headers_callback(c, cbBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(c, cbHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, cbFrameRecv);
    nghttp2_session_callbacks_set_on_frame_send_callback(c, cbFrameSent);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, cbData);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, cbStreamClose);
    return c;
  }();
  return cbs;
}

const nghttp2_option* options() {
  static nghttp2_option* opt = [] {
    nghttp2_option* o = nullptr;
    nghttp2_option_new(&o);
    // Window updates follow what handlers actually read, so an unread body
    // cannot grow without bound.
    nghttp2_option_set_no_auto_window_update(o, 1);
    // Rapid-reset defence: a burst of 1000 resets, then 33 per second.
    nghttp2_option_set_stream_reset_rate_limit(o, 1000, 33);
    // A value with blanks around it ("Bearer ") is an answerable request, as
    // in HTTP/1.1, not a stream error.
    nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(o, 1);
    return o;
  }();
  return opt;
}

}  // namespace

nghttp2_session* newServerSession(H2Events& ev, H2Memory& mem) {
  nghttp2_session* ng = nullptr;
  mem.expectFrameBuffer(true);
  int rv = nghttp2_session_server_new3(&ng, callbacks(), &ev, options(), mem.mem());
  mem.expectFrameBuffer(false);
  return rv == 0 ? ng : nullptr;
}

nghttp2_data_provider bodyProvider() {
  nghttp2_data_provider prd{};
  prd.read_callback = cbReadBody;
  return prd;
}

}  // namespace ostrel::http::detail
