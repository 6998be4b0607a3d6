#include "core/curl_loop.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/query.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace ostrel::core::detail {

asio::execution_context::id CurlLoop::id;

namespace {

constexpr std::size_t kIdleEasyMax = 64;
constexpr long kMaxIdleConnections = 512;

bool is2xx(long status) { return status >= 200 && status <= 299; }

}  // namespace

HeaderList::HeaderList(const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    curl_slist* next = curl_slist_append(list_, l.c_str());
    if (next != nullptr) list_ = next;
  }
}

HeaderList::~HeaderList() { curl_slist_free_all(list_); }

struct CurlLoop::Transfer {
  // The handler is only ever move-constructed: Asio 1.81's move assignment of
  // any_completion_handler recurses without end.
  Transfer(asio::io_context::executor_type ex, asio::any_completion_handler<void(Outcome)> h)
      : handler(std::move(h)), work(ex) {}
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  Exchange x;
  long status = 0;
  bool statusKnown = false;
  bool tooLarge = false;
  bool stoppedEarly = false;
  std::string data;
  char errbuf[CURL_ERROR_SIZE] = {};
  asio::any_completion_handler<void(Outcome)> handler;
  asio::cancellation_slot slot;
  asio::executor_work_guard<asio::io_context::executor_type> work;
};

// A descriptor curl uses. `owned`: opened by onOpen, so the reactor watches
// curl's own descriptor and onClose deregisters it before closing. Otherwise
// (curl-internal descriptors such as the resolver's) the reactor watches a
// duplicate that we close ourselves, leaving curl's descriptor alone.
struct CurlLoop::Sock {
  explicit Sock(asio::io_context::executor_type ex) : sd(ex) {}
  asio::posix::stream_descriptor sd;
  bool owned = false;
  int want = 0;
  bool reading = false;
  bool writing = false;
  std::uint64_t epoch = 0;  // waits armed under an older epoch are stale
};

CurlLoop::CurlLoop(asio::io_context& ctx)
    : asio::execution_context::service(ctx), exec_(ctx.get_executor()), timer_(ctx) {
  // Make sure the descriptor service exists before this one, so it outlives
  // the descriptors held here.
  { asio::posix::stream_descriptor probe(ctx); }
  multi_ = curl_multi_init();
  if (multi_ != nullptr) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlLoop::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlLoop::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // curl's default pool size follows the number of transfers in the multi at
    // the moment, which drops whenever a burst of answers completes and would
    // close idle connections that are about to be needed again.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  }
}

CurlLoop::~CurlLoop() { shutdown(); }

CurlLoop* CurlLoop::of(const asio::any_io_executor& ex) {
  static const bool globalInit = (curl_global_init(CURL_GLOBAL_DEFAULT), true);
  (void)globalInit;
  asio::io_context* ioc = nullptr;
  if (const auto* e = ex.target<asio::io_context::executor_type>()) {
    ioc = &e->context();
  } else if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    ioc = &s->get_inner_executor().context();
  }
  if (ioc == nullptr) return nullptr;
  return &asio::use_service<CurlLoop>(*ioc);
}

void CurlLoop::shutdown() {
  // Handlers are destroyed last: destroying one may run arbitrary destructors.
  std::vector<asio::any_completion_handler<void(Outcome)>> orphans;
  for (auto& [tid, t] : active_) {
    if (multi_ != nullptr) curl_multi_remove_handle(multi_, t->easy);
    curl_easy_cleanup(t->easy);
    t->slot.clear();
    orphans.push_back(std::move(t->handler));
  }
  active_.clear();
  for (CURL* e : idle_) curl_easy_cleanup(e);
  idle_.clear();
  if (multi_ != nullptr) {
    curl_multi_cleanup(multi_);  // closes pooled connections through onClose
    multi_ = nullptr;
  }
  for (auto& [fd, s] : socks_) dropSock(*s, s->owned);
  socks_.clear();
  timer_.cancel();
  orphans.clear();
}

CURL* CurlLoop::takeEasy() {
  if (idle_.empty()) {
    CURL* e = curl_easy_init();
    if (e == nullptr) return nullptr;
    // Settings every transfer shares; the rest is set anew per transfer, so a
    // pooled handle needs no reset.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlLoop::onWrite);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlLoop::onOpen);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlLoop::onClose);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
    return e;
  }
  CURL* e = idle_.back();
  idle_.pop_back();
  return e;
}

void CurlLoop::giveBack(CURL* easy) {
  if (idle_.size() < kIdleEasyMax) {
    idle_.push_back(easy);
  } else {
    curl_easy_cleanup(easy);
  }
}

void CurlLoop::start(Exchange x, asio::any_completion_handler<void(Outcome)> handler) {
  auto t = std::make_unique<Transfer>(exec_, std::move(handler));
  t->id = nextId_++;
  t->x = std::move(x);
  CURL* e = multi_ != nullptr ? takeEasy() : nullptr;
  if (e == nullptr) {
    complete(std::move(t->handler), Outcome{Outcome::Kind::Failure, 0, {}, "core client: cannot create a transfer"});
    return;
  }
  t->easy = e;
  const Exchange& q = t->x;
  curl_easy_setopt(e, CURLOPT_URL, q.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, static_cast<void*>(t.get()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, q.headers ? q.headers->get() : nullptr);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, q.timeoutMs);
  // Null lets curl take the proxy from the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, q.proxy.empty() ? nullptr : q.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
  // Back to a plain GET first: a pooled handle still holds the last
  // transfer's method and body pointer.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  if (q.hasBody) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(q.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, q.body.data());
    if (q.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, q.method.c_str());
  } else if (q.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (q.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, q.method.c_str());
  }

  t->slot = asio::get_associated_cancellation_slot(t->handler);
  if (t->slot.is_connected()) {
    // Runs wherever cancellation is emitted: only post, act later on the loop.
    t->slot.assign([this, tid = t->id](asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) asio::post(exec_, [this, tid] { cancel(tid); });
    });
  }
  Transfer& ref = *t;
  active_.emplace(ref.id, std::move(t));
  CURLMcode mc = curl_multi_add_handle(multi_, e);
  if (mc != CURLM_OK) {
    finish(ref, Outcome{Outcome::Kind::Failure, 0, {}, curl_multi_strerror(mc)});
  }
}

void CurlLoop::cancel(std::uint64_t tid) {
  auto it = active_.find(tid);
  if (it == active_.end()) return;
  curl_multi_remove_handle(multi_, it->second->easy);
  finish(*it->second, Outcome{Outcome::Kind::Failure, 0, {}, "context canceled"});
}

void CurlLoop::finish(Transfer& t, Outcome o) {
  t.slot.clear();
  auto h = std::move(t.handler);
  CURL* e = t.easy;
  active_.erase(t.id);
  giveBack(e);
  if (active_.empty()) {
    // Timers left over from finished transfers (happy eyeballs and the like)
    // would keep the loop busy; the next transfer sets a fresh one.
    ++timerSeq_;
    timer_.cancel();
  }
  complete(std::move(h), std::move(o));
}

void CurlLoop::complete(asio::any_completion_handler<void(Outcome)> h, Outcome o) {
  // Never inline: the caller may be inside the multi's bookkeeping.
  asio::post(exec_, [h = std::move(h), o = std::move(o)]() mutable {
    auto ex = asio::get_associated_executor(h, asio::system_executor());
    asio::dispatch(ex, [h = std::move(h), o = std::move(o)]() mutable { std::move(h)(std::move(o)); });
  });
}

void CurlLoop::drainDone() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    CURL* e = m->easy_handle;
    CURLcode rc = m->data.result;
    char* priv = nullptr;
    curl_easy_getinfo(e, CURLINFO_PRIVATE, &priv);
    auto* t = reinterpret_cast<Transfer*>(priv);
    curl_multi_remove_handle(multi_, e);
    if (t == nullptr) continue;

    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    Outcome o;
    if (is2xx(status) && t->tooLarge) {
      o.failure = "core answer larger than " + std::to_string(kAnswerCap) + " bytes";
    } else if (is2xx(status) ? (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t->stoppedEarly))
                             : status >= 100) {
      // For an error answer, a failure while reading its body ends the reading quietly.
      o = Outcome{Outcome::Kind::Answer, status, std::move(t->data), {}};
    } else {
      o.failure = t->errbuf[0] != '\0' ? std::string(t->errbuf) : curl_easy_strerror(rc);
    }
    finish(*t, std::move(o));
  }
}

void CurlLoop::socketAction(curl_socket_t fd, int flags) {
  if (multi_ == nullptr) return;
  int running = 0;
  curl_multi_socket_action(multi_, fd, flags, &running);
  drainDone();
  if (fd != CURL_SOCKET_TIMEOUT) arm(fd);
}

void CurlLoop::arm(curl_socket_t fd) {
  auto it = socks_.find(fd);
  if (it == socks_.end()) return;
  Sock& s = *it->second;
  if ((s.want & CURL_POLL_IN) != 0 && !s.reading) {
    s.reading = true;
    s.sd.async_wait(asio::posix::descriptor_base::wait_read,
                    [this, fd, ep = s.epoch](const boost::system::error_code& ec) {
                      onReady(fd, ep, CURL_CSELECT_IN, ec);
                    });
  }
  if ((s.want & CURL_POLL_OUT) != 0 && !s.writing) {
    s.writing = true;
    s.sd.async_wait(asio::posix::descriptor_base::wait_write,
                    [this, fd, ep = s.epoch](const boost::system::error_code& ec) {
                      onReady(fd, ep, CURL_CSELECT_OUT, ec);
                    });
  }
}

void CurlLoop::onReady(curl_socket_t fd, std::uint64_t epoch, int flag,
                       const boost::system::error_code& ec) {
  auto it = socks_.find(fd);
  if (it == socks_.end() || it->second->epoch != epoch) return;
  Sock& s = *it->second;
  (flag == CURL_CSELECT_IN ? s.reading : s.writing) = false;
  if (ec == asio::error::operation_aborted) return;
  int wanted = flag == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
  if ((s.want & wanted) == 0) return;
  socketAction(fd, ec ? CURL_CSELECT_ERR : flag);
}

void CurlLoop::dropSock(Sock& s, bool closeFd) {
  boost::system::error_code ec;
  s.epoch = nextEpoch_++;
  s.reading = s.writing = false;
  if (s.owned) {
    s.sd.cancel(ec);
    int fd = s.sd.release();
    if (closeFd && fd >= 0) ::close(fd);
  } else {
    s.sd.close(ec);
  }
}

int CurlLoop::onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* self = static_cast<CurlLoop*>(userp);
  auto it = self->socks_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == self->socks_.end()) return 0;
    Sock& s = *it->second;
    if (s.owned) {
      // Stays known (and registered) until curl closes it through onClose.
      s.want = 0;
      if (s.reading || s.writing) {
        boost::system::error_code ec;
        s.epoch = self->nextEpoch_++;
        s.reading = s.writing = false;
        s.sd.cancel(ec);
      }
    } else {
      self->dropSock(s, true);
      self->socks_.erase(it);
    }
    return 0;
  }
  if (it == self->socks_.end()) {
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return -1;
    auto s = std::make_unique<Sock>(self->exec_);
    boost::system::error_code ec;
    s->sd.assign(dup, ec);
    if (ec) {
      ::close(dup);
      return -1;
    }
    s->epoch = self->nextEpoch_++;
    it = self->socks_.emplace(fd, std::move(s)).first;
  }
  it->second->want = what;
  self->arm(fd);
  return 0;
}

int CurlLoop::onTimer(CURLM*, long timeoutMs, void* userp) {
  auto* self = static_cast<CurlLoop*>(userp);
  std::uint64_t seq = ++self->timerSeq_;
  if (timeoutMs < 0) {
    self->timer_.cancel();
    return 0;
  }
  if (timeoutMs == 0) {
    // A wait armed for an earlier time-out is stale now: drop it, or it would
    // keep the loop busy until it expires.
    self->timer_.cancel();
    asio::post(self->exec_, [self, seq] {
      if (seq == self->timerSeq_) self->socketAction(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
  self->timer_.expires_after(std::chrono::milliseconds(timeoutMs));
  self->timer_.async_wait([self, seq](const boost::system::error_code& ec) {
    if (!ec && seq == self->timerSeq_) self->socketAction(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

curl_socket_t CurlLoop::onOpen(void* clientp, curlsocktype, curl_sockaddr* addr) {
  auto* self = static_cast<CurlLoop*>(clientp);
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  auto stale = self->socks_.find(fd);
  if (stale != self->socks_.end()) {
    // The number was reused after curl closed a descriptor of its own.
    self->dropSock(*stale->second, false);
    self->socks_.erase(stale);
  }
  auto s = std::make_unique<Sock>(self->exec_);
  boost::system::error_code ec;
  s->sd.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  s->owned = true;
  s->epoch = self->nextEpoch_++;
  self->socks_.emplace(fd, std::move(s));
  return fd;
}

int CurlLoop::onClose(void* clientp, curl_socket_t fd) {
  auto* self = static_cast<CurlLoop*>(clientp);
  auto it = self->socks_.find(fd);
  if (it != self->socks_.end() && it->second->owned) {
    self->dropSock(*it->second, true);
    self->socks_.erase(it);
    return 0;
  }
  return ::close(fd);
}

std::size_t CurlLoop::onWrite(char* data, std::size_t size, std::size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  std::size_t len = size * n;
  if (!t.statusKnown) {
    t.statusKnown = true;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.status);
    if (is2xx(t.status) && t.x.wantBody) {
      curl_off_t declared = -1;
      curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
      if (declared > 0) t.data.reserve(std::min<std::size_t>(static_cast<std::size_t>(declared), kAnswerCap));
    }
  }
  if (is2xx(t.status)) {
    if (!t.x.wantBody) {
      t.stoppedEarly = true;
      return 0;
    }
    if (len > kAnswerCap - t.data.size()) {
      t.tooLarge = true;
      return 0;
    }
    t.data.append(data, len);
    return len;
  }
  // An error answer: keep its first bytes; taking fewer than offered ends the transfer.
  std::size_t take = std::min(len, kErrorBodyCap - t.data.size());
  t.data.append(data, take);
  return take;
}

}  // namespace ostrel::core::detail
