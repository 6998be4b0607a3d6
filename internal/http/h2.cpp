// HTTP/2 through nghttp2: one read loop feeding nghttp2_session_mem_recv
// through the frame guard (h2_input), the write pump (h2_pump) draining
// nghttp2_session_mem_send, the stream table (h2_stream) with each stream's
// deadline, and each stream's handler as its own coroutine on the connection's
// loop. The nghttp2 callbacks (h2_glue) land in the H2Events members below.
#include <nghttp2/nghttp2.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#include "http/conn.h"
#include "http/h2_alloc.h"
#include "http/h2_glue.h"
#include "http/h2_input.h"
#include "http/h2_pump.h"
#include "http/h2_stream.h"
#include "http/response.h"
#include "http/target.h"

namespace ostrel::http::detail {

namespace {

constexpr std::uint32_t kMaxStreams = 250;
constexpr std::int32_t kConnWindow = 1 << 20;
constexpr auto kGoawayDelay = std::chrono::milliseconds(100);
constexpr auto kLinger = std::chrono::milliseconds(500);
// How long an answered stream waits for the client's END_STREAM already on
// its way before the request side is reset: a reset that overtakes the last
// DATA of a small upload makes some clients drop a complete answer.
constexpr auto kEndGrace = std::chrono::milliseconds(200);
// Header fields held by all open streams of a connection, in header limits:
// room for one full-size block next to ordinary ones.
constexpr std::size_t kConnHeaderLimits = 2;
// Reads in a row, while the client keeps the socket full, after which the
// handlers of the requests read so far start anyway.
constexpr unsigned kReadsPerStart = 8;
// Input handed to nghttp2 at a time, the pump writing in between: what this
// much can ask for in SETTINGS and PING acknowledgements (at most 910 frames)
// stays below the queue nghttp2 calls a flood, as long as the client reads.
constexpr std::size_t kRecvSlice = 8192;

/// from + d, or never when d is zero or negative.
Clock::time_point dueAfter(Clock::time_point from, std::chrono::nanoseconds d) {
  return d.count() > 0 ? from + std::chrono::duration_cast<Clock::duration>(d) : Clock::time_point::max();
}

bool isRequestHeaders(const nghttp2_frame& f) {
  return f.hd.type == NGHTTP2_HEADERS && f.headers.cat == NGHTTP2_HCAT_REQUEST;
}

/// The GOAWAY error code for a failure nghttp2_session_mem_recv returned
/// without sending one.
std::uint32_t goawayCode(ssize_t rv) {
  switch (rv) {
    case NGHTTP2_ERR_FLOODED:
    case NGHTTP2_ERR_TOO_MANY_CONTINUATIONS: return NGHTTP2_ENHANCE_YOUR_CALM;
    case NGHTTP2_ERR_HEADER_COMP: return NGHTTP2_COMPRESSION_ERROR;
    case NGHTTP2_ERR_NOMEM:
    case NGHTTP2_ERR_CALLBACK_FAILURE: return NGHTTP2_INTERNAL_ERROR;
    default: return NGHTTP2_PROTOCOL_ERROR;
  }
}

class H2 final : public Session, H2Events, PumpHost {
 public:
  explicit H2(Conn& c)
      : c_(c),
        streams_(c.shared.opt.maxHeaderBytes, kConnHeaderLimits * c.shared.opt.maxHeaderBytes),
        pump_(c, *this),
        guard_(c_.now()),
        goawayTimer_(c.worker.ioc) {
    ng_ = newServerSession(*this, mem_, c.shared.opt.maxHeaderBytes);
    pump_.attach(ng_);
  }
  ~H2() override {
    if (ng_) nghttp2_session_del(ng_);
  }

  asio::awaitable<void> serve() override;
  /// Our SETTINGS and the connection window, once.
  void startServing();
  void beginShutdown() override;
  void cut() override;
  bool onDeadline() override;
  void trimIdle() override;

 private:
  int onBeginHeaders(const nghttp2_frame& f) override;
  int onHeader(const nghttp2_frame& f, std::string_view name, std::string_view value) override;
  int onFrameRecv(const nghttp2_frame& f) override;
  int onFrameSent(const nghttp2_frame& f) override;
  int onData(std::int32_t id, std::string_view data) override;
  int onStreamClose(std::int32_t id) override;
  int onInvalidFrame(const nghttp2_frame& f, int libError) override;
  ssize_t readBody(std::int32_t id, std::uint8_t* buf, std::size_t len, std::uint32_t* flags) override;

  void pumpFailed() override {
    failed_ = true;
    cut();
  }
  void pumpDrained() override { maybeFinish(); }
  void pumpBlocked() override { soonest(dueAfter(pump_.blockedSince(), c_.shared.opt.writeTimeout)); }

  /// Hands what was read to nghttp2 through the frame guard; false when the
  /// connection is over for the peer's fault (a GOAWAY is queued).
  bool receive(std::span<const std::uint8_t> in);
  bool receiveSlice(std::span<const std::uint8_t> in);
  /// Queues GOAWAY with code, naming every stream nghttp2 handed over; nothing
  /// more is read after it.
  void goAway(std::uint32_t code, std::string_view why);
  /// A field section past the header limit: the connection is cut at once,
  /// the rest of the block never decoded.
  int tooLarge();
  void requestComplete(Stream& st, bool end);
  /// Starts the handlers of the requests complete so far whose streams are
  /// still open: a stream the client reset in the same burst never starts.
  void startReady();
  void start(std::shared_ptr<Stream> st);
  /// Offers the request to the quick handler; true when it answered (or
  /// failed), so no coroutine is started.
  bool answerQuick(Stream& st);
  void finish(Stream& st, std::exception_ptr ep);
  void answer(Stream& st, int status, const Headers& h, bool withBody);
  void answerPlain(Stream& st, int status);
  /// Drops the stream's state: its handler is cancelled, its unread DATA
  /// returned to the connection window.
  void drop(Stream& st);
  /// Every stream dropped at once, the connection being over.
  void cancelAll();
  /// RST_STREAM with code, then drop.
  void reset(Stream& st, std::uint32_t code);
  void setDue(Stream& st, Clock::time_point t) {
    streams_.setDue(st, t);
    soonest(t);
  }
  /// Brings the connection's deadline forward to t; onDeadline() works out
  /// what is actually due.
  void soonest(Clock::time_point t) {
    if (t < c_.deadline()) c_.setDeadline(t);
  }
  void maybeFinish();
  void stopReading();
  /// The connection closes kLinger from now.
  void linger();

  Conn& c_;
  H2Memory mem_;
  nghttp2_session* ng_ = nullptr;
  StreamTable streams_;
  WritePump pump_;
  FrameScan scan_;
  FrameGuard guard_;
  std::vector<std::int32_t> ready_;         // streams whose handler is to start
  Clock::time_point recvNow_{};             // when the input nghttp2 is handling now was read
  std::string head_;                        // the answer fields being submitted
  std::vector<nghttp2_nv> nva_;             // and nghttp2's view of them
  Clock::time_point idleSince_ = c_.now();  // the last stream went
  bool finishing_ = false;
  Clock::time_point lingerUntil_{};  // while finishing_ or failed_: the close
  bool failed_ = false;
  bool goneAway_ = false;         // a GOAWAY for the peer's fault is queued
  bool trimmed_ = false;          // nothing written since the idle memory went back
  bool serving_ = false;          // our SETTINGS are queued: other frames may follow
  bool stopWhenServing_ = false;  // the shutdown began before that
  bool parkAsked_ = false;        // trimIdle() found the connection idle
  bool inWait_ = false;           // the read loop waits for the socket
  bool waitCancelled_ = false;    // and trimIdle() cancelled that wait
  asio::steady_timer goawayTimer_;
};

// Idle: no stream, nothing queued in nghttp2 or being written, and no frame
// written since the previous tick. The frame buffer's contents no longer
// matter then.
void H2::trimIdle() {
  if (pump_.takeWritten()) {
    trimmed_ = false;
    return;
  }
  if (trimmed_ || !ng_ || !streams_.empty() || !pump_.idle() || nghttp2_session_want_write(ng_)) return;
  pump_.releaseBuffer();
  std::vector<std::int32_t>().swap(ready_);
  std::string().swap(head_);
  std::vector<nghttp2_nv>().swap(nva_);
  mem_.releaseFrameBuffer();
  c_.t.releaseBuffers();
  trimmed_ = true;
  // And parks: the read loop returns at its next wait (see Conn::park).
  parkAsked_ = true;
  if (inWait_ && !waitCancelled_) {
    waitCancelled_ = true;
    c_.t.cancelWaits();
  }
}

void H2::cancelAll() {
  for (const auto& st : streams_.takeAll()) {
    st->closed = true;
    if (st->running) st->sig.emit(asio::cancellation_type::terminal);
    if (st->ev) st->ev->notify();
  }
}

void H2::cut() {
  cancelAll();
  c_.closeNow();
}

void H2::drop(Stream& st) {
  st.closed = true;
  if (st.running) st.sig.emit(asio::cancellation_type::terminal);
  if (st.ev) st.ev->notify();
  // Unread DATA still counts against the connection window.
  pump_.discard(st.in.size());
  std::string().swap(st.in);
  streams_.erase(st.id);  // st may be gone from here on
  if (streams_.empty()) {
    idleSince_ = c_.now();
    soonest(dueAfter(idleSince_, c_.shared.opt.readTimeout));
  }
}

void H2::reset(Stream& st, std::uint32_t code) {
  nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st.id, code);
  drop(st);
  pump_.kickSoon();
}

bool H2::onDeadline() {
  if (finishing_ || failed_) {
    // Lingering: the last frames on their way, what the peer still sends read
    // and dropped.
    if (c_.t.closed() || c_.now() >= lingerUntil_) return false;
    c_.setDeadline(lingerUntil_);
    return true;
  }
  if (c_.t.closed() || !ng_) return false;
  const ServerOptions& opt = c_.shared.opt;
  Clock::time_point now = c_.now();
  // The connection itself: a write the peer does not take, or no stream for
  // the read time-out.
  if (pump_.blocked() && dueAfter(pump_.blockedSince(), opt.writeTimeout) <= now) return false;
  if (streams_.empty() && dueAfter(idleSince_, opt.readTimeout) <= now) return false;
  for (std::int32_t id : streams_.pastDue(now)) {
    if (Stream* st = streams_.find(id)) reset(*st, st->answered ? NGHTTP2_NO_ERROR : NGHTTP2_CANCEL);
  }
  Clock::time_point next = streams_.earliest();
  if (streams_.empty()) next = std::min(next, dueAfter(idleSince_, opt.readTimeout));
  if (pump_.blocked()) next = std::min(next, dueAfter(pump_.blockedSince(), opt.writeTimeout));
  c_.setDeadline(next);
  pump_.kick();
  return !c_.t.closed();
}

int H2::onBeginHeaders(const nghttp2_frame& f) {
  if (!isRequestHeaders(f)) {
    // Trailers: a section of their own, held to the same limit.
    if (Stream* st = streams_.find(f.hd.stream_id)) st->headerBytes = 0;
    return 0;
  }
  const ServerOptions& opt = c_.shared.opt;
  Stream& st = streams_.open(f.hd.stream_id, pump_);
  st.req.remote = c_.remote;
  st.req.remoteAddr = c_.remoteAddr;
  st.req.body = &st.body;
  st.readDue = dueAfter(recvNow_, opt.readTimeout);
  setDue(st, std::min(dueAfter(recvNow_, opt.headerTimeout), st.readDue));
  return 0;
}

int H2::onHeader(const nghttp2_frame& f, std::string_view name, std::string_view value) {
  Stream* st = streams_.find(f.hd.stream_id);
  // Nobody wants the rest of this block: the failure makes nghttp2 decode it
  // without checking and handing over each field (the stream is reset
  // already).
  if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  // nghttp2 decodes whatever the HPACK table references and does not hold the
  // block to the SETTINGS_MAX_HEADER_LIST_SIZE we advertise: count it here.
  std::size_t n = name.size() + value.size() + 32;
  if (!isRequestHeaders(f)) return streams_.addTrailerField(*st, n) ? 0 : tooLarge();  // trailers are not kept
  switch (streams_.addField(*st, n)) {
    case StreamTable::Fit::Keep: break;
    case StreamTable::Fit::StreamFull: return tooLarge();
    case StreamTable::Fit::ConnectionFull:
      // Refused; the failure makes nghttp2 skip the rest of the block's
      // fields (no checks, no callbacks) and send no reset of its own, the
      // stream being reset already.
      reset(*st, NGHTTP2_REFUSED_STREAM);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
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

int H2::onFrameRecv(const nghttp2_frame& f) {
  Stream* st = streams_.find(f.hd.stream_id);
  if (!st) return 0;
  bool end = (f.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (isRequestHeaders(f)) {
    requestComplete(*st, end);
    return 0;
  }
  if (end && (f.hd.type == NGHTTP2_DATA || f.hd.type == NGHTTP2_HEADERS)) {
    st->inEnd = true;
    if (st->headersDone && !st->answered) setDue(*st, st->writeDue);
    if (st->ev) st->ev->notify();
  }
  return 0;
}

// The header block has ended: answer at once, or start the handler.
void H2::requestComplete(Stream& st, bool end) {
  st.headersDone = true;
  st.inEnd = end;
  st.writeDue = dueAfter(recvNow_, c_.shared.opt.writeTimeout);
  setDue(st, end ? st.writeDue : std::min(st.readDue, st.writeDue));
  Request& r = st.req;
  std::string target = std::move(r.target);
  bool connect = r.method == "CONNECT";
  if (!parseTarget(connect && target.empty() ? st.authority : target, connect, r)) {
    answerPlain(st, 400);
    return;
  }
  if (!r.headers.get("host") && !st.authority.empty()) r.headers.add("host", st.authority);
  if (st.hasContentLength) {
    std::int64_t n = 0;
    std::string_view v = *r.headers.get("content-length");
    std::from_chars(v.data(), v.data() + v.size(), n);
    r.contentLength = n;
  } else if (end) {
    r.contentLength = 0;
  }
  st.ready = true;
  ready_.push_back(st.id);
}

void H2::startReady() {
  for (std::int32_t id : ready_) {
    if (failed_) break;
    std::shared_ptr<Stream> st = streams_.share(id);
    if (st && st->ready && !st->closed) start(std::move(st));
  }
  ready_.clear();
}

int H2::onFrameSent(const nghttp2_frame& f) {
  if (f.hd.type == NGHTTP2_GOAWAY && goneAway_) pump_.lastFrame();
  if (f.hd.type != NGHTTP2_DATA && f.hd.type != NGHTTP2_HEADERS) return 0;
  guard_.progress();
  if (!(f.hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  Stream* st = streams_.find(f.hd.stream_id);
  if (!st) return 0;
  if (st->inEnd) {
    drop(*st);
    return 0;
  }
  // The answer is complete and nothing of the request is needed any more:
  // its state goes now. A request side still open after kEndGrace is told to
  // stop without error (onDeadline).
  st->answered = true;
  streams_.release(*st);
  st->req = Request();
  st->w = BufferedWriter();
  std::string().swap(st->authority);
  setDue(*st, c_.now() + kEndGrace);
  return 0;
}

int H2::onData(std::int32_t id, std::string_view data) {
  Stream* st = streams_.find(id);
  if (!st || !(st->running || st->ready)) {
    // Nobody will read it: give the window back at once.
    if (st) nghttp2_session_consume_stream(ng_, id, data.size());
    pump_.discard(data.size());
    return 0;
  }
  st->in.append(data);
  if (st->ev) st->ev->notify();
  return 0;
}

int H2::onStreamClose(std::int32_t id) {
  if (Stream* st = streams_.find(id)) drop(*st);
  return 0;
}

int H2::onInvalidFrame(const nghttp2_frame&, int libError) {
  // Each stream nghttp2 resets for the client's fault (one past the limit,
  // a frame it may not send) costs the client a reset, as one it resets
  // itself: a client cannot make the server reset streams for free either.
  if (!guard_.takeReset(c_.now())) {
    goAway(NGHTTP2_ENHANCE_YOUR_CALM,
           libError == NGHTTP2_ERR_REFUSED_STREAM ? "too many streams refused" : "too many stream errors");
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int H2::tooLarge() {
  goAway(NGHTTP2_ENHANCE_YOUR_CALM, "header list too large");
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

void H2::goAway(std::uint32_t code, std::string_view why) {
  if (goneAway_) return;
  goneAway_ = true;
  nghttp2_submit_goaway(ng_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng_), code,
                        reinterpret_cast<const std::uint8_t*>(why.data()), why.size());
}

bool H2::receive(std::span<const std::uint8_t> in) {
  for (std::size_t at = 0; at < in.size(); at += kRecvSlice) {
    if (at > 0) pump_.kick();
    if (!receiveSlice(in.subspan(at, std::min(kRecvSlice, in.size() - at)))) return false;
  }
  return true;
}

bool H2::receiveSlice(std::span<const std::uint8_t> in) {
  const Clock::time_point now = recvNow_ = c_.now();
  auto known = [this](std::int32_t id) { return nghttp2_session_find_stream(ng_, id) != nullptr; };
  std::optional<FrameGuard::Judgement> stop;
  bool going = scan_.walk(
      in,
      [&](const FrameHead& h) {
        FrameGuard::Judgement j = guard_.judge(h, now, known);
        if (j.verdict == FrameScan::Verdict::Stop) stop = j;
        return j.verdict;
      },
      [&](std::span<const std::uint8_t> bytes) {
        ssize_t rv = nghttp2_session_mem_recv(ng_, bytes.data(), bytes.size());
        if (rv < 0) {
          goAway(goawayCode(rv), nghttp2_strerror(static_cast<int>(rv)));
          return false;
        }
        return !goneAway_;
      });
  // Only now: the frames before the stopped one have reached nghttp2, and the
  // GOAWAY names their streams.
  if (stop) goAway(stop->code, stop->why);
  return going;
}

ssize_t H2::readBody(std::int32_t id, std::uint8_t* buf, std::size_t len, std::uint32_t* flags) {
  Stream* st = streams_.find(id);
  if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::size_t n = std::min(len, st->w.body.size() - st->respOff);
  std::memcpy(buf, st->w.body.data() + st->respOff, n);
  st->respOff += n;
  if (st->respOff == st->w.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void H2::start(std::shared_ptr<Stream> st) {
  st->ready = false;
  if (answerQuick(*st)) return;
  st->running = true;
  auto self = c_.shared_from_this();
  Stream& s = *st;
  asio::co_spawn(
      c_.worker.ioc, c_.shared.handler(s.w, s.req),
      asio::bind_cancellation_slot(s.sig.slot(), [this, self, st](std::exception_ptr ep) { finish(*st, ep); }));
}

bool H2::answerQuick(Stream& st) {
  if (!c_.shared.quick) return false;
  std::exception_ptr ep;
  try {
    if (!c_.shared.quick(st.w, st.req)) return false;
  } catch (...) {
    ep = std::current_exception();
  }
  finish(st, ep);
  return true;
}

void H2::finish(Stream& st, std::exception_ptr ep) {
  st.running = false;
  st.sig.slot().clear();
  if (st.closed || c_.t.closed() || failed_) return;
  if (ep) {
    reset(st, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  // Body DATA still arriving is no longer wanted: return it to the window.
  if (!st.in.empty()) {
    nghttp2_session_consume_stream(ng_, st.id, st.in.size());
    pump_.discard(st.in.size());
    std::string().swap(st.in);
  }
  answer(st, st.w.finalStatus(), st.w.headers, st.req.method != "HEAD");
  pump_.kickSoon();
}

void H2::answerPlain(Stream& st, int status) {
  Headers h;
  h.set("Content-Type", "text/plain; charset=utf-8");
  st.w.body = std::to_string(status) + " " + std::string(statusText(status));
  answer(st, status, h, true);
}

void H2::answer(Stream& st, int status, const Headers& h, bool withBody) {
  // nghttp2 copies every field as it is submitted and lower-cases the names
  // as it does, so the fields need only outlive the call: the names and the
  // Date go as they are, the numbers from this frame. The values are written
  // into one buffer reserved for all of them up front (one may be cleaned on
  // the way), so the pointers into it stay valid.
  constexpr std::size_t kNumber = 20;  // the digits of any status or length
  std::size_t room = 0;
  for (const auto& [name, value] : h.all()) room += value.size();
  head_.clear();
  head_.reserve(room);
  nva_.clear();
  // flags: NGHTTP2_NV_FLAG_NO_COPY_NAME for the server's own names, literals
  // already in lower case that outlive the frame.
  auto field = [&](std::string_view name, std::string_view value, std::uint8_t flags = NGHTTP2_NV_FLAG_NONE) {
    nva_.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    flags});
  };
  char statusDigits[kNumber];
  char lengthDigits[kNumber];
  auto number = [&](std::string_view name, char* digits, std::size_t n) {
    field(name,
          std::string_view(digits, static_cast<std::size_t>(std::to_chars(digits, digits + kNumber, n).ptr - digits)),
          NGHTTP2_NV_FLAG_NO_COPY_NAME);
  };
  number(":status", statusDigits, static_cast<std::size_t>(status));
  const bool hasDate = forEachAnswerField(h, [&](std::string_view name, std::string_view value) {
    std::size_t at = head_.size();
    head_.append(value);
    field(name, std::string_view(head_).substr(at));
  });
  if (!hasDate) field("date", httpDate(), NGHTTP2_NV_FLAG_NO_COPY_NAME);
  bool body = bodyAllowed(status);
  if (body) number("content-length", lengthDigits, st.w.body.size());
  nghttp2_data_provider prd = bodyProvider();
  bool sendData = body && withBody && !st.w.body.empty();
  nghttp2_submit_response(ng_, st.id, nva_.data(), nva_.size(), sendData ? &prd : nullptr);
}

void H2::maybeFinish() {
  if (finishing_ || !pump_.idle()) return;
  if (!failed_ && (nghttp2_session_want_read(ng_) || nghttp2_session_want_write(ng_))) return;
  // Nothing more to say or hear (or the peer is at fault and its GOAWAY is
  // out): half-close and let the reader see EOF, so a final GOAWAY is not
  // lost to a reset.
  finishing_ = true;
  c_.t.shutdownWrite();
  linger();
}

void H2::beginShutdown() {
  if (c_.t.closed() || failed_) return;
  if (!serving_) {
    stopWhenServing_ = true;
    return;
  }
  nghttp2_submit_shutdown_notice(ng_);
  pump_.kick();
  // The final GOAWAY names the last stream seen once in-flight HEADERS had a
  // moment to arrive.
  goawayTimer_.expires_after(kGoawayDelay);
  goawayTimer_.async_wait([this, self = c_.shared_from_this()](error_code ec) {
    if (ec || c_.t.closed() || failed_) return;
    nghttp2_submit_goaway(ng_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    pump_.kick();
  });
}

// The peer broke the protocol: nothing more is read or answered; the GOAWAY
// queued for it is written (the pump stops after it), then the write side is
// closed (maybeFinish), all within kLinger.
void H2::stopReading() {
  failed_ = true;
  linger();
  pump_.kick();
}

void H2::linger() {
  lingerUntil_ = c_.now() + kLinger;
  soonest(lingerUntil_);
}

void H2::startServing() {
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<std::uint32_t>(std::min<std::size_t>(c_.shared.opt.maxHeaderBytes, 0x7fffffff))},
  };
  nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  idleSince_ = c_.now();
  c_.setDeadline(dueAfter(idleSince_, c_.shared.opt.readTimeout));
  pump_.kick();
  serving_ = true;
  if (stopWhenServing_) beginShutdown();
}

// Runs again after each park, and then goes on reading.
asio::awaitable<void> H2::serve() {
  auto self = c_.shared_from_this();
  if (!ng_) co_return;
  if (!serving_) startServing();
  unsigned reads = 0;
  while (!c_.t.closed()) {
    auto buf = scratch();
    error_code ec;
    std::size_t n = c_.t.tryRead(buf.data(), buf.size(), ec);
    if (n > 0) {
      if (!finishing_ && !failed_) {
        if (!receive(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), n))) {
          stopReading();
        } else {
          pump_.kick();
        }
      }
      // Handlers start once what the client sent has been read through, so
      // that a request reset right after it costs no handler.
      if (!c_.t.drained() && ++reads % kReadsPerStart != 0) continue;
      startReady();
      if (!c_.t.drained()) continue;
      ec = asio::error::would_block;  // the kernel had no more: wait rather than read again
    }
    if (ec == asio::error::would_block) {
      if (std::exchange(parkAsked_, false) && streams_.empty() && pump_.idle()) {
        c_.park();
        co_return;
      }
      inWait_ = true;
      ec = co_await c_.t.waitRead();
      inWait_ = false;
      // An abort of our own is no end: read on, then park.
      if (!ec || (std::exchange(waitCancelled_, false) && ec == asio::error::operation_aborted && !c_.t.closed())) {
        waitCancelled_ = false;
        continue;
      }
    }
    break;
  }
  goawayTimer_.cancel();
  cancelAll();
}

}  // namespace

std::unique_ptr<Session> makeH2(Conn& c) { return std::make_unique<H2>(c); }

}  // namespace ostrel::http::detail
