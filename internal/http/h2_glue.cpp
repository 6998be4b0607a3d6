#include "http/h2_glue.h"

#include "http/h2_alloc.h"

#include <memory>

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

int cbInvalidFrame(nghttp2_session*, const nghttp2_frame* f, int libError, void* u) {
  return events(u).onInvalidFrame(*f, libError);
}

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
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(c, cbInvalidFrame);
    return c;
  }();
  return cbs;
}

// The largest frame a client may send: SETTINGS_MAX_FRAME_SIZE is left at
// its initial value.
constexpr std::size_t kFrameSize = 16384;

struct OptionDel {
  void operator()(nghttp2_option* o) const { nghttp2_option_del(o); }
};

std::unique_ptr<nghttp2_option, OptionDel> options(std::size_t maxHeaderBytes) {
  nghttp2_option* o = nullptr;
  if (nghttp2_option_new(&o) != 0) return nullptr;
  // Window updates follow what handlers actually read, so an unread body
  // cannot grow without bound.
  nghttp2_option_set_no_auto_window_update(o, 1);
  // Resets are held to a rate by the connection itself (FrameGuard), which
  // ends a flood with ENHANCE_YOUR_CALM; nghttp2's own limit stays behind it.
  nghttp2_option_set_stream_reset_rate_limit(o, 4 * 1000, 4 * 33);
  // A value with blanks around it ("Bearer ") is an answerable request, as
  // in HTTP/1.1, not a stream error.
  nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(o, 1);
  // A header block as large as the advertised limit, in full frames, and a
  // few more: the limit itself is held by counting the decoded fields.
  nghttp2_option_set_max_continuations(o, (maxHeaderBytes + kFrameSize - 1) / kFrameSize + 8);
  // No dynamic table for answers: their Date changes every second, so each
  // answer would add an entry, up to the whole table on every long-lived
  // connection. Closed streams stay kept: without them a frame on a stream
  // we reset is no longer told from one on a stream never opened.
  nghttp2_option_set_max_deflate_dynamic_table_size(o, 0);
  return std::unique_ptr<nghttp2_option, OptionDel>(o);
}

}  // namespace

nghttp2_session* newServerSession(H2Events& ev, H2Memory& mem, std::size_t maxHeaderBytes) {
  auto opt = options(maxHeaderBytes);
  if (!opt) return nullptr;
  nghttp2_session* ng = nullptr;
  mem.expectFrameBuffer(true);
  int rv = nghttp2_session_server_new3(&ng, callbacks(), &ev, opt.get(), mem.mem());
  mem.expectFrameBuffer(false);
  return rv == 0 ? ng : nullptr;
}

nghttp2_data_provider bodyProvider() {
  nghttp2_data_provider prd{};
  prd.read_callback = cbReadBody;
  return prd;
}

}  // namespace ostrel::http::detail
