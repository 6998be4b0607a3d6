// HTTP/2 through nghttp2: one read loop feeding nghttp2_session_mem_recv, one
// single-flight write pump draining nghttp2_session_mem_send, and each stream's
// handler as its own coroutine on the connection's loop.
#include <nghttp2/nghttp2.h>
#include <sys/mman.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "http/conn.h"

namespace ostrel::http::detail {

namespace {

constexpr std::size_t kOutHigh = 64 * 1024;  // bytes gathered per write
constexpr std::uint32_t kMaxStreams = 250;
constexpr std::int32_t kConnWindow = 1 << 20;
constexpr auto kGoawayDelay = std::chrono::milliseconds(100);
constexpr auto kLinger = std::chrono::milliseconds(500);

// nghttp2 keeps a 16 KiB frame buffer per session that an idle connection
// barely touches. Large blocks come straight from mmap, so their untouched
// pages never become resident (a recycled heap block would be, in full).
constexpr std::size_t kMapMin = 8192;
struct alignas(16) BlockHead {
  std::size_t size;
  bool mapped;
};

void* ngAlloc(std::size_t n, bool zero) {
  std::size_t total = n + sizeof(BlockHead);
  void* p = nullptr;
  bool mapped = n >= kMapMin;
  if (mapped) {
    p = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
  } else {
    p = zero ? std::calloc(1, total) : std::malloc(total);
    if (!p) return nullptr;
  }
  auto* h = static_cast<BlockHead*>(p);
  h->size = n;
  h->mapped = mapped;
  return h + 1;
}

void ngFree(void* ptr, void*) {
  if (!ptr) return;
  auto* h = static_cast<BlockHead*>(ptr) - 1;
  if (h->mapped) {
    ::munmap(h, h->size + sizeof(BlockHead));
  } else {
    std::free(h);
  }
}

void* ngMalloc(std::size_t n, void*) { return ngAlloc(n, false); }
void* ngCalloc(std::size_t k, std::size_t n, void*) { return ngAlloc(k * n, true); }
void* ngRealloc(void* ptr, std::size_t n, void* u) {
  if (!ptr) return ngAlloc(n, false);
  auto* h = static_cast<BlockHead*>(ptr) - 1;
  void* q = ngAlloc(n, false);
  if (!q) return nullptr;
  std::memcpy(q, ptr, std::min(n, h->size));
  ngFree(ptr, u);
  return q;
}

nghttp2_mem kMem = {nullptr, ngMalloc, ngFree, ngCalloc, ngRealloc};

class H2;

struct Stream;

class H2Body : public BodyReader {
 public:
  explicit H2Body(Stream& s) : s_(s) {}
  asio::awaitable<std::pair<error_code, std::size_t>> read(std::span<char> buf) override;

 private:
  Stream& s_;
};

struct Stream {
  Stream(H2& h, std::int32_t i) : h2(h), id(i), body(*this) {}
  H2& h2;
  std::int32_t id;
  Request req;
  BufferedWriter w;
  H2Body body;
  std::string authority;
  std::string in;  // DATA received and not yet read
  std::size_t headerBytes = 0;
  std::size_t respOff = 0;
  bool inEnd = false;
  bool closed = false;
  bool running = false;
  bool hasContentLength = false;
  asio::cancellation_signal sig;
  std::unique_ptr<Event> ev;  // a body read waiting for DATA
};

bool isConnectionHeader(std::string_view n) {
  for (std::string_view h : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade",
                             "content-length", ":status"}) {
    if (n == h) return true;
  }
  return false;
}

class H2 : public Session {
 public:
  explicit H2(Conn& c) : c_(c), goawayTimer_(c.worker.ioc) {
    nghttp2_session_server_new3(&ng_, callbacks(), this, options(), &kMem);
  }
  ~H2() override {
    if (ng_) nghttp2_session_del(ng_);
  }

  asio::awaitable<void> serve() override;
  void beginShutdown() override;
  void cut() override {
    for (auto& [id, st] : streams_) {
      if (st->running) st->sig.emit(asio::cancellation_type::terminal);
      if (st->ev) st->ev->notify();
    }
    c_.closeNow();
  }

  // nghttp2 trampolines
  int onBeginHeaders(const nghttp2_frame* f);
  int onHeader(const nghttp2_frame* f, std::string_view name, std::string_view value);
  int onFrameRecv(const nghttp2_frame* f);
  int onData(std::int32_t id, const std::uint8_t* data, std::size_t len);
  int onStreamClose(std::int32_t id);
  ssize_t readResponse(std::int32_t id, std::uint8_t* buf, std::size_t len, std::uint32_t* flags);

  void consumed(Stream& st, std::size_t n) {
    if (!st.closed && ng_) nghttp2_session_consume(ng_, st.id, n);
    kickSoon();
  }
  void kick();
  /// Runs kick() once the loop has run what is queued, so answers finished in
  /// the same turn leave in one write.
  void kickSoon() {
    if (kickQueued_) return;
    kickQueued_ = true;
    asio::post(c_.worker.ioc, [this, self = c_.shared_from_this()] {
      kickQueued_ = false;
      kick();
    });
  }
  asio::any_io_executor executor() { return c_.worker.ioc.get_executor(); }

 private:
  static const nghttp2_session_callbacks* callbacks();
  static const nghttp2_option* options();

  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void start(std::shared_ptr<Stream> st);
  void finish(Stream& st, std::exception_ptr ep);
  void answer(Stream& st, int status, const Headers& h, bool withBody);
  bool fill();
  asio::awaitable<void> pump(std::shared_ptr<Conn> self);
  void maybeFinish();
  void idleDeadline() {
    c_.setDeadline(streams_.empty() ? c_.after(c_.shared.opt.readTimeout) : Clock::time_point::max());
  }

  Conn& c_;
  nghttp2_session* ng_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::string out_;
  std::size_t outOff_ = 0;
  std::size_t pendingConsume_ = 0;
  bool writing_ = false;
  bool kickQueued_ = false;
  bool finishing_ = false;
  bool failed_ = false;
  asio::steady_timer goawayTimer_;
};

asio::awaitable<std::pair<error_code, std::size_t>> H2Body::read(std::span<char> buf) {
  for (;;) {
    if (!s_.in.empty()) {
      std::size_t n = std::min(buf.size(), s_.in.size());
      std::memcpy(buf.data(), s_.in.data(), n);
      s_.in.erase(0, n);
      s_.h2.consumed(s_, n);
      co_return std::pair{error_code{}, n};
    }
    if (s_.inEnd) co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
    if (s_.closed) co_return std::pair{error_code(asio::error::connection_reset), std::size_t{0}};
    if (buf.empty()) co_return std::pair{error_code{}, std::size_t{0}};
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return std::pair{error_code(asio::error::operation_aborted), std::size_t{0}};
    }
    if (!s_.ev) s_.ev = std::make_unique<Event>(s_.h2.executor());
    co_await s_.ev->wait();
  }
}


// --- nghttp2 callbacks: look the connection up from user_data, the stream by id.

int cbBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u) { return static_cast<H2*>(u)->onBeginHeaders(f); }

int cbHeader(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name, std::size_t namelen,
             const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* u) {
  return static_cast<H2*>(u)->onHeader(f, std::string_view(reinterpret_cast<const char*>(name), namelen),
                                       std::string_view(reinterpret_cast<const char*>(value), valuelen));
}

int cbFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u) { return static_cast<H2*>(u)->onFrameRecv(f); }

int cbData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len, void* u) {
  return static_cast<H2*>(u)->onData(id, data, len);
}

int cbStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* u) {
  return static_cast<H2*>(u)->onStreamClose(id);
}

ssize_t cbReadResponse(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t len, std::uint32_t* flags,
                       nghttp2_data_source*, void* u) {
  return static_cast<H2*>(u)->readResponse(id, buf, len, flags);
}

const nghttp2_session_callbacks* H2::callbacks() {
  static nghttp2_session_callbacks* cbs = [] {
    nghttp2_session_callbacks* c = nullptr;
    nghttp2_session_callbacks_new(&c);
    nghttp2_session_callbacks_set_on_begin_headers_callback(c, cbBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(c, cbHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, cbFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, cbData);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, cbStreamClose);
    return c;
  }();
  return cbs;
}

const nghttp2_option* H2::options() {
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

int H2::onBeginHeaders(const nghttp2_frame* f) {
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<Stream>(*this, f->hd.stream_id);
  st->req.remote = c_.remote;
  st->req.remoteAddr = c_.remoteAddr;
  st->req.body = &st->body;
  streams_.emplace(st->id, std::move(st));
  idleDeadline();
  return 0;
}

int H2::onHeader(const nghttp2_frame* f, std::string_view name, std::string_view value) {
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers
  Stream* st = find(f->hd.stream_id);
  if (!st) return 0;
  st->headerBytes += name.size() + value.size() + 32;
  if (st->headerBytes > c_.shared.opt.maxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (!name.empty() && name.front() == ':') {
    if (name == ":method") {
      st->req.method.assign(value);
    } else if (name == ":path") {
      st->req.target.assign(value);
    } else if (name == ":authority") {
      st->authority.assign(value);
    }
    return 0;
  }
  if (name == "content-length") st->hasContentLength = true;
  // Blanks around a value are dropped, as the HTTP/1.1 parser does.
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  st->req.headers.add(name, value);
  return 0;
}

int H2::onFrameRecv(const nghttp2_frame* f) {
  Stream* st = find(f->hd.stream_id);
  if (!st) return 0;
  bool end = (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    Request& r = st->req;
    std::string target = std::move(r.target);
    bool connect = r.method == "CONNECT";
    if (!parseTarget(connect && target.empty() ? st->authority : target, connect, r)) {
      Headers h;
      h.set("Content-Type", "text/plain; charset=utf-8");
      st->w.body = "400 Bad Request";
      answer(*st, 400, h, true);
      return 0;
    }
    if (!r.headers.get("host") && !st->authority.empty()) r.headers.add("host", st->authority);
    if (st->hasContentLength) {
      std::int64_t n = 0;
      std::string_view v = *r.headers.get("content-length");
      std::from_chars(v.data(), v.data() + v.size(), n);
      r.contentLength = n;
    } else if (end) {
      r.contentLength = 0;
    }
    st->inEnd = end;
    start(streams_.at(st->id));
    return 0;
  }
  if (end && (f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS)) {
    st->inEnd = true;
    if (st->ev) st->ev->notify();
  }
  return 0;
}

int H2::onData(std::int32_t id, const std::uint8_t* data, std::size_t len) {
  Stream* st = find(id);
  if (!st || !st->running) {
    // Nobody will read it: give the window back at once.
    if (st) nghttp2_session_consume_stream(ng_, id, len);
    pendingConsume_ += len;
    return 0;
  }
  st->in.append(reinterpret_cast<const char*>(data), len);
  if (st->ev) st->ev->notify();
  return 0;
}

int H2::onStreamClose(std::int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  Stream& st = *it->second;
  st.closed = true;
  if (st.running) st.sig.emit(asio::cancellation_type::terminal);
  // Unread DATA still counts against the connection window.
  pendingConsume_ += st.in.size();
  st.in.clear();
  if (st.ev) st.ev->notify();
  streams_.erase(it);
  idleDeadline();
  return 0;
}

ssize_t H2::readResponse(std::int32_t id, std::uint8_t* buf, std::size_t len, std::uint32_t* flags) {
  Stream* st = find(id);
  if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::size_t n = std::min(len, st->w.body.size() - st->respOff);
  std::memcpy(buf, st->w.body.data() + st->respOff, n);
  st->respOff += n;
  if (st->respOff == st->w.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void H2::start(std::shared_ptr<Stream> st) {
  st->running = true;
  auto self = c_.shared_from_this();
  Stream& s = *st;
  asio::co_spawn(c_.worker.ioc, c_.shared.handler(s.w, s.req),
                 asio::bind_cancellation_slot(s.sig.slot(), [this, self, st](std::exception_ptr ep) {
                   finish(*st, ep);
                 }));
}

void H2::finish(Stream& st, std::exception_ptr ep) {
  st.running = false;
  st.sig.slot().clear();
  if (st.closed || c_.t.closed() || failed_) return;
  if (ep) {
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);
  } else {
    // Body DATA still arriving is no longer wanted: return it to the window.
    pendingConsume_ += st.in.size();
    if (!st.in.empty()) nghttp2_session_consume_stream(ng_, st.id, st.in.size());
    st.in.clear();
    answer(st, st.w.finalStatus(), st.w.headers, st.req.method != "HEAD");
  }
  kickSoon();
}

void H2::answer(Stream& st, int status, const Headers& h, bool withBody) {
  std::vector<std::string> store;
  store.reserve(2 * h.all().size() + 6);
  std::vector<nghttp2_nv> nva;
  nva.reserve(h.all().size() + 3);
  auto add = [&](std::string name, std::string value) {
    store.push_back(std::move(name));
    store.push_back(std::move(value));
    const std::string& n = store[store.size() - 2];
    const std::string& v = store.back();
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", std::to_string(status));
  bool hasDate = false;
  for (const auto& [name, value] : h.all()) {
    std::string n(name);
    for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (n.empty() || isConnectionHeader(n) || n.find_first_of(":\r\n \t") != std::string::npos) continue;
    if (n == "date") hasDate = true;
    std::string v(value);
    for (char& ch : v) {
      if (ch == '\r' || ch == '\n' || ch == '\0') ch = ' ';
    }
    add(std::move(n), std::move(v));
  }
  if (!hasDate) add("date", std::string(httpDate()));
  bool body = bodyAllowed(status);
  if (body) add("content-length", std::to_string(st.w.body.size()));
  nghttp2_data_provider prd{};
  prd.read_callback = cbReadResponse;
  bool sendData = body && withBody && !st.w.body.empty();
  nghttp2_submit_response(ng_, st.id, nva.data(), nva.size(), sendData ? &prd : nullptr);
}

bool H2::fill() {
  if (pendingConsume_ > 0) {
    nghttp2_session_consume_connection(ng_, pendingConsume_);
    pendingConsume_ = 0;
  }
  while (out_.size() < kOutHigh) {
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(ng_, &data);
    if (n < 0) {
      failed_ = true;
      return false;
    }
    if (n == 0) break;
    out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return true;
}

void H2::kick() {
  if (writing_ || c_.t.closed() || failed_) return;
  for (;;) {
    if (outOff_ == out_.size()) {
      out_.clear();
      outOff_ = 0;
      if (!fill()) {
        cut();
        return;
      }
      if (out_.empty()) break;
    }
    error_code ec;
    outOff_ += c_.t.tryWrite(out_.data() + outOff_, out_.size() - outOff_, ec);
    if (ec == asio::error::would_block) {
      writing_ = true;
      asio::co_spawn(c_.worker.ioc, pump(c_.shared_from_this()), asio::detached);
      return;
    }
    if (ec) {
      cut();
      return;
    }
  }
  if (out_.capacity() > 4 * kOutHigh) std::string().swap(out_);
  maybeFinish();
}

asio::awaitable<void> H2::pump([[maybe_unused]] std::shared_ptr<Conn> self) {
  error_code ec = co_await c_.t.writeAll(std::string_view(out_).substr(outOff_));
  out_.clear();
  outOff_ = 0;
  writing_ = false;
  if (ec) {
    cut();
    co_return;
  }
  kick();
}

void H2::maybeFinish() {
  if (finishing_ || writing_ || !out_.empty()) return;
  if (nghttp2_session_want_read(ng_) || nghttp2_session_want_write(ng_)) return;
  // Nothing more to say or hear: half-close and let the reader see EOF, so a
  // final GOAWAY is not lost to a reset.
  finishing_ = true;
  c_.t.shutdownWrite();
  c_.setDeadline(std::min(c_.deadline(), Clock::now() + kLinger));
}

void H2::beginShutdown() {
  if (c_.t.closed() || failed_) return;
  nghttp2_submit_shutdown_notice(ng_);
  kick();
  // The final GOAWAY names the last stream seen once in-flight HEADERS had a
  // moment to arrive.
  goawayTimer_.expires_after(kGoawayDelay);
  goawayTimer_.async_wait([this, self = c_.shared_from_this()](error_code ec) {
    if (ec || c_.t.closed() || failed_) return;
    nghttp2_submit_goaway(ng_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    kick();
  });
}

asio::awaitable<void> H2::serve() {
  auto self = c_.shared_from_this();
  if (!ng_) co_return;
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(std::min<std::size_t>(
                                                  c_.shared.opt.maxHeaderBytes, 0x7fffffff))},
  };
  nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  idleDeadline();
  kick();
  while (!c_.t.closed()) {
    auto buf = scratch();
    error_code ec;
    std::size_t n = c_.t.tryRead(buf.data(), buf.size(), ec);
    if (n > 0) {
      if (finishing_ || failed_) continue;
      ssize_t rv = nghttp2_session_mem_recv(ng_, reinterpret_cast<const std::uint8_t*>(buf.data()), n);
      if (rv < 0) {
        // A GOAWAY may be queued: flush it, then stop reading.
        kick();
        failed_ = true;
        c_.t.shutdownWrite();
        c_.setDeadline(std::min(c_.deadline(), Clock::now() + kLinger));
        continue;
      }
      kick();
      continue;
    }
    if (ec == asio::error::would_block) {
      ec = co_await c_.t.waitRead(streams_.empty() && !writing_);
      if (!ec) continue;
    }
    break;
  }
  goawayTimer_.cancel();
  for (auto& [id, st] : streams_) {
    st->closed = true;
    if (st->running) st->sig.emit(asio::cancellation_type::terminal);
    if (st->ev) st->ev->notify();
  }
  streams_.clear();
}

}  // namespace

std::unique_ptr<Session> makeH2(Conn& c) { return std::make_unique<H2>(c); }

}  // namespace ostrel::http::detail
