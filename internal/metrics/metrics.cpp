/*
 * Counts the north server's requests, core calls, connections and handshakes per thread, and
 * renders the sums in the Prometheus text format. Each counting thread gets its own Shard from the
 * Registry, found through a thread-local cache and written only by that thread with plain
 * load-and-store increments. render() takes the registry's lock, adds every shard's counters into
 * local sums, and then writes the lines. Routes and the three label sets are registered under the
 * same lock and read without it, so their values must be fixed before counting starts. scrape()
 * joins the global registry's output with the process metrics and a build-info series.
 */
#include "metrics/metrics.h"

#include <algorithm>

#include <array>
#include <atomic>
#include <charconv>
#include <thread>

#include "metrics/text.h"

namespace ostrel::metrics {

namespace {

using std::chrono::nanoseconds;

// Route indexes fill six bits of a request key, so this must stay a power of two; render() decodes
// the route with the mask kMaxRoutes - 1.
constexpr int kMaxRoutes = 64;

// A method or refusal reason that no registered value names.
constexpr std::size_t kOther = kMaxLabels;

// Indexed by LabelSet value, and used only to name the set in registration errors.
constexpr std::array<std::string_view, 3> kLabelSetNames = {"method", "refusal reason", "core operation"};

// Column order of each operation's core counters: render() pairs column i with name i, and a
// CoreOutcome value picks the column.
constexpr std::array<std::string_view, 9> kOutcomes = {
    "ok", "1xx", "3xx", "4xx", "5xx", "timeout", "cancelled", "transport_error", "busy"};

constexpr std::array<std::string_view, 2> kRouteClasses = {"capport", "v1"};

constexpr std::array<std::string_view, 2> kProtocols = {"http/1.1", "h2"};

constexpr std::array<std::string_view, 4> kPeerSources = {"direct", "proxy_v1", "proxy_v2", "local"};
constexpr std::array<std::string_view, 6> kProxyFailures = {"missing",     "malformed", "too_long",
                                                            "unsupported", "timeout",   "closed"};
constexpr std::array<std::string_view, 2> kHandshakeKinds = {"full", "resumed"};

// Upper bounds of the duration buckets, as nanoseconds and as label text.
constexpr std::array<std::int64_t, 14> kBoundsNs = {
    500'000,     1'000'000,   2'500'000,   5'000'000,     10'000'000,    25'000'000,    50'000'000,
    100'000'000, 250'000'000, 500'000'000, 1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000};
// Must stay index-aligned with kBoundsNs: bucket i is rendered with le set to kBoundsText[i], and
// the extra last bucket is rendered as +Inf.
constexpr std::array<std::string_view, 14> kBoundsText = {"0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05",
                                                          "0.1",    "0.25",  "0.5",    "1",     "2.5",  "5",     "10"};

// The (route, method, status) table of one shard: open addressing, written by
// its owner thread only, so an insert is a plain store of the key after the
// count; a scrape reads the key first (acquire) and then the count.
constexpr std::size_t kSlots = 1024;
// A request key packs, from the low bit, the status in 10 bits, the method index in 4, the route
// in 6, and kUsed at bit 20. For example, route 3, method 1 and status 200 give 1048576 + 49152 +
// 1024 + 200 = 1098952.
constexpr int kStatusBits = 10;
constexpr int kMethodBits = 4;
// kOther is the method index for unknown methods and must fit the method field, so at most 15
// method labels can exist.
static_assert(kOther < (1u << kMethodBits));
// Set in every stored key so that no real key is 0, the value that marks a free slot; even route
// 0, method 0 and status 0 is stored as 1048576.
constexpr std::uint32_t kUsed = 1u << 20;

// Owner-only increments: a load and a store, no locked instruction; the
// atomics only make a concurrent scrape's reads well defined.
inline void bump(std::atomic<std::uint64_t>& c, std::uint64_t n = 1) {
  // This is not an atomic read-modify-write, and two threads bumping the same counter could lose
  // counts; only a shard's owner thread may call it on that shard.
  c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

inline std::uint64_t read(const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); }

// Starts at 1 so that the zero serial of a fresh thread-local cache never matches any registry.
std::atomic<std::uint64_t> nextSerial{1};

}  // namespace

// One duration histogram: a count per bucket plus the running sum in nanoseconds, both written
// only by the owning shard's thread.
struct Histogram {
  std::array<std::atomic<std::uint64_t>, kBoundsNs.size() + 1> buckets{};  // the last one is +Inf
  std::atomic<std::uint64_t> sumNs{0};

  // Finds the first bound the duration does not exceed and counts it there; negative durations
  // count as 0. For example, 3 ms (3,000,000 ns) passes 0.5, 1 and 2.5 ms and lands in bucket 3
  // (le 0.005), and anything above 10 s lands in bucket 14, the +Inf bucket.
  void observe(nanoseconds took) {
    std::int64_t ns = took.count() < 0 ? 0 : took.count();
    std::size_t i = 0;
    while (i < kBoundsNs.size() && ns > kBoundsNs[i]) ++i;
    bump(buckets[i]);
    bump(sumNs, static_cast<std::uint64_t>(ns));
  }
};

// The values of one label set: written once under the registry's lock before
// size is published, read while counting without it.
struct Registry::LabelTable {
  std::array<std::string, kMaxLabels> values;
  // Published with release only after the values are written; readers load it with acquire and
  // never look past it.
  std::atomic<std::size_t> size{0};

  // The index of v, or kOther when no value is v.
  std::size_t find(std::string_view v) const {
    const std::size_t n = size.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) {
      if (values[i] == v) return i;
    }
    return kOther;
  }
  std::vector<std::string> list() const {
    return {values.begin(), values.begin() + static_cast<std::ptrdiff_t>(size.load(std::memory_order_acquire))};
  }
};

// Aligning to 64 bytes also makes the size a multiple of 64, so the shards of different threads
// never share a cache line.
struct alignas(64) Registry::Shard {
  // Compared in attach() so that a shard is handed back to a later thread with the same id.
  std::thread::id owner;
  struct Slot {
    std::atomic<std::uint32_t> key{0};
    std::atomic<std::uint64_t> count{0};
  };
  // Distinct (route, method, status) keys seen by this thread, with their counts; keys that find
  // no free slot go to overflow.
  std::array<Slot, kSlots> requests{};
  std::atomic<std::uint64_t> overflow{0};
  std::array<Histogram, kMaxRoutes> routeTime{};
  std::array<std::atomic<std::uint64_t>, kMaxLabels + 1> refusals{};  // the last one is "other"
  std::array<std::array<std::atomic<std::uint64_t>, kOutcomes.size()>, kMaxLabels> core{};
  std::array<Histogram, kMaxLabels> coreTime{};
  std::array<std::atomic<std::uint64_t>, kProtocols.size()> opened{};
  std::array<std::atomic<std::uint64_t>, kProtocols.size()> closed{};
  std::atomic<std::uint64_t> handshakeFailures{0};
  // In-flight core calls are not stored anywhere: render() subtracts the returned sum from the
  // taken sum across all shards.
  std::atomic<std::uint64_t> coreSlotsTaken{0};
  std::atomic<std::uint64_t> coreSlotsReturned{0};
  std::array<std::atomic<std::uint64_t>, kRouteClasses.size()> coreQueued{};
  std::array<std::atomic<std::uint64_t>, kRouteClasses.size()> coreRefused{};
  std::array<std::atomic<std::uint64_t>, kHandshakeKinds.size()> handshakes{};
  std::array<std::atomic<std::uint64_t>, kPeerSources.size()> peerSources{};
  std::array<std::atomic<std::uint64_t>, kProxyFailures.size()> proxyFailures{};

  // Uses linear probing from a multiplicative hash whose top 10 bits index the 1024 slots; the 10
  // in the shift must match kSlots. A new key stores its count before it publishes the key with
  // release, so a scrape that sees the key also sees a count of at least 1. When every slot holds
  // another key, only overflow is counted.
  void countRequest(std::uint32_t key) {
    std::size_t i = (key * 0x9E3779B1u) >> (32 - 10);
    for (std::size_t probe = 0; probe < kSlots; ++probe, i = (i + 1) & (kSlots - 1)) {
      std::uint32_t k = requests[i].key.load(std::memory_order_relaxed);
      if (k == key) {
        bump(requests[i].count);
        return;
      }
      if (k == 0) {
        requests[i].count.store(1, std::memory_order_relaxed);
        requests[i].key.store(key, std::memory_order_release);
        return;
      }
    }
    bump(overflow);
  }
};

// Statuses outside 100–599, 0 included, are reported as transport errors.
CoreOutcome outcomeForStatus(int status) {
  if (status >= 200 && status <= 299) return CoreOutcome::Ok;
  if (status >= 100 && status <= 199) return CoreOutcome::Status1xx;
  if (status >= 300 && status <= 399) return CoreOutcome::Status3xx;
  if (status >= 400 && status <= 499) return CoreOutcome::Status4xx;
  if (status >= 500 && status <= 599) return CoreOutcome::Status5xx;
  return CoreOutcome::TransportError;
}

// Each registry takes a fresh serial, which makes any thread's cached shard from another registry
// stale; route index 0 is always "unmatched".
Registry::Registry()
    : serial_(nextSerial.fetch_add(1)), labels_(std::make_unique<LabelTable[]>(kLabelSetNames.size())) {
  routes_.emplace_back("unmatched");
}

Registry::~Registry() = default;

Registry& Registry::global() {
  // Never destroyed: threads that outlive main's return may still count.
  static Registry* r = new Registry;
  return *r;
}

// Returns the existing index of pattern, or else registers it. Once 64 routes exist, every new
// pattern maps to kUnmatchedRoute. Index 0 is skipped in the search, so a pattern spelled
// "unmatched" gets an index of its own.
int Registry::route(std::string_view pattern) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 1; i < routes_.size(); ++i) {
    if (routes_[i] == pattern) return static_cast<int>(i);
  }
  if (routes_.size() >= kMaxRoutes) return kUnmatchedRoute;
  routes_.emplace_back(pattern);
  return static_cast<int>(routes_.size() - 1);
}

// Checks the values before taking the lock: at most kMaxLabels of them, none empty or "other"
// (reserved for unknown values), and no duplicates. A set is registered once; repeating the same
// list in the same order succeeds, and any other list fails. Registering an empty list leaves the
// set unregistered, so a later call may still fill it.
Error Registry::labels(LabelSet s, std::span<const std::string_view> values) {
  const std::string what = "metrics: " + std::string(kLabelSetNames[static_cast<std::size_t>(s)]) + " labels: ";
  if (values.size() > kMaxLabels) return Error::make(what + "more than " + std::to_string(kMaxLabels));
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i].empty() || values[i] == "other") {
      return Error::make(what + "\"" + std::string(values[i]) + "\" is not a value of its own");
    }
    // Compares each value only with the ones before it, which is enough to catch every duplicate
    // in a list this short.
    if (std::find(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(i), values[i]) !=
        values.begin() + static_cast<std::ptrdiff_t>(i)) {
      return Error::make(what + "\"" + std::string(values[i]) + "\" given twice");
    }
  }
  std::lock_guard lock(mu_);
  LabelTable& t = labels_[static_cast<std::size_t>(s)];
  const std::size_t n = t.size.load(std::memory_order_relaxed);
  if (n != 0) {
    if (std::equal(values.begin(), values.end(), t.values.begin(), t.values.begin() + static_cast<std::ptrdiff_t>(n))) {
      return {};
    }
    return Error::make(what + "registered before with other values");
  }
  std::copy(values.begin(), values.end(), t.values.begin());
  // Release pairs with the acquire in find() and list(), so a counting thread that sees the new
  // size also sees the strings.
  t.size.store(values.size(), std::memory_order_release);
  return {};
}

// The cache remembers one registry per thread; a thread that counts into two registries in turn
// goes through attach() and its lock on every switch.
Registry::Shard& Registry::local() {
  struct Cache {
    std::uint64_t serial = 0;
    Shard* shard = nullptr;
  };
  thread_local Cache cache;
  if (cache.serial == serial_) return *cache.shard;
  Shard& s = attach();
  cache = {serial_, &s};
  return s;
}

Registry::Shard& Registry::attach() {
  // A thread that ended leaves its shard and its counts; a later thread that
  // gets the same id carries on in it.
  std::lock_guard lock(mu_);
  auto me = std::this_thread::get_id();
  for (auto& s : shards_) {
    if (s->owner == me) return *s;
  }
  shards_.push_back(std::make_unique<Shard>());
  shards_.back()->owner = me;
  return *shards_.back();
}

// Out-of-range routes fold into the unmatched route, and out-of-range statuses into 0, so that
// both fit their key fields; an unregistered method becomes kOther. A non-empty reason also counts
// a refusal, under "other" when the reason is not registered.
void Registry::request(int route, std::string_view method, int status, std::string_view reason, nanoseconds took) {
  if (route < 0 || route >= kMaxRoutes) route = kUnmatchedRoute;
  if (status < 0 || status >= (1 << kStatusBits)) status = 0;
  const std::size_t m = labels_[static_cast<std::size_t>(LabelSet::Method)].find(method);
  Shard& s = local();
  s.countRequest(kUsed | static_cast<std::uint32_t>(route) << (kStatusBits + kMethodBits) |
                 static_cast<std::uint32_t>(m) << kStatusBits | static_cast<std::uint32_t>(status));
  s.routeTime[static_cast<std::size_t>(route)].observe(took);
  if (!reason.empty()) bump(s.refusals[labels_[static_cast<std::size_t>(LabelSet::Refusal)].find(reason)]);
}

// Operation indexes at or beyond kMaxLabels are dropped; indexes past the registered operations
// are counted but never rendered.
void Registry::coreCall(std::size_t op, CoreOutcome outcome, nanoseconds took) {
  if (op >= kMaxLabels) return;
  Shard& s = local();
  bump(s.core[op][static_cast<std::size_t>(outcome)]);
  s.coreTime[op].observe(took);
}

void Registry::connectionOpened(Protocol p) { bump(local().opened[static_cast<std::size_t>(p)]); }

void Registry::connectionClosed(Protocol p) { bump(local().closed[static_cast<std::size_t>(p)]); }

void Registry::tlsHandshakeFailed() { bump(local().handshakeFailures); }

void Registry::coreSlotTaken() { bump(local().coreSlotsTaken); }

void Registry::coreSlotReturned() { bump(local().coreSlotsReturned); }

void Registry::coreBudgetQueued(CoreRouteClass c) { bump(local().coreQueued[static_cast<std::size_t>(c)]); }

void Registry::coreBudgetRefused(CoreRouteClass c) { bump(local().coreRefused[static_cast<std::size_t>(c)]); }

void Registry::tlsHandshake(bool resumed) { bump(local().handshakes[resumed ? 1 : 0]); }

void Registry::connectionSource(PeerSource p) { bump(local().peerSources[static_cast<std::size_t>(p)]); }

void Registry::proxyHeaderFailed(ProxyFailure r) { bump(local().proxyFailures[static_cast<std::size_t>(r)]); }

namespace detail {

// Escapes backslash, double quote and newline, as the Prometheus text format requires inside a
// label value; every other byte passes through unchanged.
void appendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

// std::to_chars writes the shortest text that reads back as the same double, and 32 bytes hold any
// such form.
void appendValue(std::string& out, double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

}  // namespace detail

namespace {

using detail::header;

// A 64-bit unsigned value has at most 20 decimal digits, so 24 bytes are enough.
void appendNumber(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// name{a="x",b="y"} value
struct Series {
  std::string& out;
  void line(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
            std::string_view value) {
    out += name;
    if (labels.size() != 0) {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : labels) {
        if (!first) out += ',';
        first = false;
        out += k;
        out += "=\"";
        detail::appendLabelValue(out, v);
        out += '"';
      }
      out += '}';
    }
    out += ' ';
    out += value;
    out += '\n';
  }
  // One line per key: name{label="keys[i]"} counts[i].
  template <class Keys, class Counts>
  void byLabel(std::string_view name, std::string_view label, const Keys& keys, const Counts& counts);
};

std::string text(std::uint64_t v) {
  std::string s;
  appendNumber(s, v);
  return s;
}

// counts must have at least keys.size() elements. refusals has one extra element for "other",
// which the caller writes itself.
template <class Keys, class Counts>
void Series::byLabel(std::string_view name, std::string_view label, const Keys& keys, const Counts& counts) {
  for (std::size_t i = 0; i < keys.size(); ++i) line(name, {{label, keys[i]}}, text(counts[i]));
}

// Adds one shard's counters to the sums, counter by counter.
template <std::size_t N>
void sumInto(std::array<std::uint64_t, N>& sums, const std::array<std::atomic<std::uint64_t>, N>& shard) {
  for (std::size_t i = 0; i < N; ++i) sums[i] += read(shard[i]);
}

// Plain-integer totals of one histogram, summed across all shards.
struct HistogramSum {
  std::array<std::uint64_t, kBoundsNs.size() + 1> buckets{};
  std::uint64_t sumNs = 0;

  void add(const Histogram& h) {
    for (std::size_t i = 0; i < buckets.size(); ++i) buckets[i] += read(h.buckets[i]);
    sumNs += read(h.sumNs);
  }

  // Bucket lines are cumulative, as the format requires, and _count is the final cumulative value,
  // the same as the +Inf bucket. With bucket counts 2, 0, 1 and zeros after them, the lines read
  // 2, 2, 3 up to +Inf, and _count is 3. The sum is converted from nanoseconds to seconds.
  void render(Series& s, std::string_view name, std::string_view label, std::string_view value) const {
    std::string bucket = std::string(name) + "_bucket";
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      cumulative += buckets[i];
      std::string_view le = i < kBoundsText.size() ? kBoundsText[i] : std::string_view("+Inf");
      s.line(bucket, {{label, value}, {"le", le}}, text(cumulative));
    }
    std::string sum;
    detail::appendValue(sum, static_cast<double>(sumNs) / 1e9);
    s.line(std::string(name) + "_sum", {{label, value}}, sum);
    s.line(std::string(name) + "_count", {{label, value}}, text(cumulative));
  }
};

}  // namespace

// Gathers all data under the lock and formats it afterwards, so the lock is held only while label
// tables are copied and shard counters are added up.
void Registry::render(std::string& out) const {
  struct RequestKey {
    std::uint32_t key;
    std::uint64_t count;
  };
  std::vector<RequestKey> requests;
  std::uint64_t overflow = 0;
  std::vector<HistogramSum> routeTime(kMaxRoutes);
  std::array<std::uint64_t, kMaxLabels + 1> refusals{};
  std::array<std::array<std::uint64_t, kOutcomes.size()>, kMaxLabels> core{};
  std::array<HistogramSum, kMaxLabels> coreTime{};
  std::array<std::uint64_t, kProtocols.size()> opened{}, closed{};
  std::uint64_t handshakeFailures = 0;
  std::uint64_t slotsTaken = 0, slotsReturned = 0;
  std::array<std::uint64_t, kRouteClasses.size()> coreQueued{}, coreRefused{};
  std::array<std::uint64_t, kHandshakeKinds.size()> handshakes{};
  std::array<std::uint64_t, kPeerSources.size()> peerSources{};
  std::array<std::uint64_t, kProxyFailures.size()> proxyFailures{};
  std::vector<std::string> routes, methods, reasons, ops;
  {
    // Holding mu_ stops shards_, routes_ and the label tables from changing while they are walked.
    // Owners keep counting meanwhile, so each counter is read at a slightly different moment.
    std::lock_guard lock(mu_);
    routes = routes_;
    methods = labels_[static_cast<std::size_t>(LabelSet::Method)].list();
    reasons = labels_[static_cast<std::size_t>(LabelSet::Refusal)].list();
    ops = labels_[static_cast<std::size_t>(LabelSet::CoreOperation)].list();
    for (const auto& sh : shards_) {
      for (const auto& slot : sh->requests) {
        // Acquire pairs with the release in countRequest, so a slot seen in use already has its
        // first count.
        std::uint32_t k = slot.key.load(std::memory_order_acquire);
        if (k == 0) continue;
        std::uint64_t c = read(slot.count);
        // The same key in several shards is merged into one entry, found by a linear search for
        // each used slot.
        auto it = std::find_if(requests.begin(), requests.end(), [k](const RequestKey& r) { return r.key == k; });
        if (it == requests.end()) requests.push_back({k, c});
        else it->count += c;
      }
      overflow += read(sh->overflow);
      // Only registered routes are summed; the histograms of unused route indexes stay empty.
      for (std::size_t i = 0; i < routes_.size(); ++i) routeTime[i].add(sh->routeTime[i]);
      sumInto(refusals, sh->refusals);
      for (std::size_t o = 0; o < ops.size(); ++o) {
        for (std::size_t i = 0; i < kOutcomes.size(); ++i) core[o][i] += read(sh->core[o][i]);
        coreTime[o].add(sh->coreTime[o]);
      }
      for (std::size_t p = 0; p < kProtocols.size(); ++p) {
        opened[p] += read(sh->opened[p]);
        closed[p] += read(sh->closed[p]);
      }
      handshakeFailures += read(sh->handshakeFailures);
      slotsTaken += read(sh->coreSlotsTaken);
      slotsReturned += read(sh->coreSlotsReturned);
      sumInto(coreQueued, sh->coreQueued);
      sumInto(coreRefused, sh->coreRefused);
      sumInto(handshakes, sh->handshakes);
      sumInto(peerSources, sh->peerSources);
      sumInto(proxyFailures, sh->proxyFailures);
    }
  }
  // Sorting by key orders the lines by route, then method, then status, because the route holds
  // the highest bits.
  std::sort(requests.begin(), requests.end(), [](const RequestKey& a, const RequestKey& b) { return a.key < b.key; });

  Series s{out};
  header(out, "ostreld_http_requests_total", "counter",
         "North requests answered, by route pattern, method and status.");
  for (const auto& r : requests) {
    // Reverses the packing in request(); kUsed at bit 20 falls outside all three masks.
    std::size_t route = (r.key >> (kStatusBits + kMethodBits)) & (kMaxRoutes - 1);
    std::size_t method = (r.key >> kStatusBits) & ((1u << kMethodBits) - 1);
    std::uint32_t status = r.key & ((1u << kStatusBits) - 1);
    // A method index past the registered methods is kOther and is rendered as "other".
    std::string_view methodLabel = method < methods.size() ? std::string_view(methods[method]) : "other";
    s.line("ostreld_http_requests_total", {{"route", routes[route]}, {"method", methodLabel}, {"status", text(status)}},
           text(r.count));
  }
  header(out, "ostreld_http_requests_unlabelled_total", "counter",
         "North requests counted without labels because a thread's label table was full.");
  s.line("ostreld_http_requests_unlabelled_total", {}, text(overflow));

  header(out, "ostreld_http_request_duration_seconds", "histogram",
         "Time from a north request's arrival at the handler tree to its answer, by route pattern.");
  for (std::size_t i = 0; i < routes.size(); ++i) {
    routeTime[i].render(s, "ostreld_http_request_duration_seconds", "route", routes[i]);
  }

  header(out, "ostreld_http_refusals_total", "counter", "North requests refused, by refusal reason.");
  s.byLabel("ostreld_http_refusals_total", "reason", reasons, refusals);
  // The "other" refusals sit at index kOther, past the registered reasons, where byLabel does not
  // reach.
  s.line("ostreld_http_refusals_total", {{"reason", "other"}}, text(refusals[kOther]));

  header(out, "ostreld_core_calls_total", "counter", "Calls to the core service, by operation and outcome.");
  for (std::size_t o = 0; o < ops.size(); ++o) {
    for (std::size_t i = 0; i < kOutcomes.size(); ++i) {
      s.line("ostreld_core_calls_total", {{"operation", ops[o]}, {"outcome", kOutcomes[i]}}, text(core[o][i]));
    }
  }
  header(out, "ostreld_core_call_duration_seconds", "histogram",
         "Duration of calls to the core service, by operation.");
  for (std::size_t o = 0; o < ops.size(); ++o) {
    coreTime[o].render(s, "ostreld_core_call_duration_seconds", "operation", ops[o]);
  }
  header(out, "ostreld_core_calls_in_flight", "gauge",
         "Core calls holding a slot of the budget (core_max_inflight): admitted and not ended.");
  // Clamped at 0 because the taken and returned sums are read at different moments.
  s.line("ostreld_core_calls_in_flight", {}, text(slotsTaken >= slotsReturned ? slotsTaken - slotsReturned : 0));
  header(out, "ostreld_core_budget_queued_total", "counter",
         "Core calls that waited for a slot of the budget, by route class.");
  s.byLabel("ostreld_core_budget_queued_total", "route_class", kRouteClasses, coreQueued);
  header(out, "ostreld_core_budget_refused_total", "counter",
         "Core calls refused a slot of the budget (captive portal: at once; v1: time-out while waiting), by route "
         "class.");
  s.byLabel("ostreld_core_budget_refused_total", "route_class", kRouteClasses, coreRefused);

  header(out, "ostreld_connections_open", "gauge", "Open north connections, by application protocol.");
  for (std::size_t p = 0; p < kProtocols.size(); ++p) {
    // Counts of one protocol may be split over threads; only the sum is meaningful.
    std::uint64_t open = opened[p] >= closed[p] ? opened[p] - closed[p] : 0;
    s.line("ostreld_connections_open", {{"protocol", kProtocols[p]}}, text(open));
  }
  header(out, "ostreld_connections_total", "counter", "North connections accepted, by application protocol.");
  s.byLabel("ostreld_connections_total", "protocol", kProtocols, opened);
  header(out, "ostreld_tls_handshake_failures_total", "counter", "North connections whose TLS handshake failed.");
  s.line("ostreld_tls_handshake_failures_total", {}, text(handshakeFailures));
  header(out, "ostreld_tls_handshakes_total", "counter",
         "North TLS handshakes completed, full or resumed from a session ticket.");
  s.byLabel("ostreld_tls_handshakes_total", "kind", kHandshakeKinds, handshakes);
  header(out, "ostreld_connection_sources_total", "counter",
         "North connections by how the peer address was learned: the TCP peer (direct), a PROXY header "
         "(proxy_v1, proxy_v2), or the TCP peer after a header naming none (local).");
  s.byLabel("ostreld_connection_sources_total", "source", kPeerSources, peerSources);
  header(out, "ostreld_proxy_header_failures_total", "counter",
         "Connections from trusted peers closed before TLS for want of a valid PROXY header, by reason.");
  s.byLabel("ostreld_proxy_header_failures_total", "reason", kProxyFailures, proxyFailures);
  header(out, "ostreld_workers", "gauge", "Worker threads (event loops) serving the north listener.");
  s.line("ostreld_workers", {}, text(workers_.load(std::memory_order_relaxed)));
}

// Appends the global registry's series, then renderProcess's lines, then a build-info series whose
// loop_hooks label appears only when loopHooks is non-empty.
std::string scrape(std::string_view version, std::string_view loopHooks) {
  std::string out;
  out.reserve(32 * 1024);
  Registry::global().render(out);
  renderProcess(out);
  header(out, "ostreld_build_info", "gauge", "The running build; always 1.");
  if (loopHooks.empty()) {
    Series{out}.line("ostreld_build_info", {{"version", version}}, "1");
  } else {
    Series{out}.line("ostreld_build_info", {{"version", version}, {"loop_hooks", loopHooks}}, "1");
  }
  return out;
}

}  // namespace ostrel::metrics
