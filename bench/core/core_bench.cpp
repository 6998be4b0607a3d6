// Core exchanges per second through core::Client, against a raw libcurl multi
// loop doing the same GET with the same concurrency on the same stand-in core.
//
//   core_bench HOST:PORT [--conc N] [--seconds S] [--token T] [--only client|raw]
//
// Both sides run on one thread. The client side also parses the answer and
// decodes it as a free-form object (what MappingReverse does); the raw side
// only collects the bytes.
#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/client.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  long done = 0;
  long errors = 0;
  double seconds = 0;
  double latencySum = 0;  // seconds
  double rps() const { return done / seconds; }
  double meanUs() const { return done ? latencySum / done * 1e6 : 0; }
};

const char* kPath = "/v0/mapping/reverse";
const char* kQuery = "?ip=203.0.113.5&port=40000";

// Builds one client, then runs conc coroutines on a single-threaded io_context, each calling
// MappingReverse in a loop until the deadline. All of them update f without locks because only the
// one thread running ioc touches it. A client that fails to build ends the process with status 1.
Figures viaClient(const std::string& base, const std::string& token, int conc, double seconds) {
  auto [client, err] = ostrel::core::Client::New(base, token, std::chrono::seconds(10));
  if (err) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    std::exit(1);
  }
  Figures f;
  asio::io_context ioc(1);
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < conc; ++i) {
    asio::co_spawn(
        ioc,
        [&, c = client]() -> asio::awaitable<void> {
          // The deadline is checked only before a call, so a call started just before end still
          // finishes; f.seconds therefore measures the real span, not the requested one.
          while (Clock::now() < end) {
            auto t0 = Clock::now();
            auto [obj, cerr] = co_await c->MappingReverse("203.0.113.5", 40000, std::nullopt);
            f.latencySum += std::chrono::duration<double>(Clock::now() - t0).count();
            // A call that returned no error still counts as an error when the decoded object has
            // no circuit_id.
            if (cerr || !obj.contains("circuit_id")) {
              ++f.errors;
            } else {
              ++f.done;
            }
          }
        },
        asio::detached);
  }
  ioc.run();
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

// One slot per concurrent transfer. Its easy handle is reused for every exchange the slot carries,
// and started records when the handle was last added to the multi.
struct RawXfer {
  CURL* easy = nullptr;
  std::string body;
  Clock::time_point started;
};

// The libcurl write callback appends to the slot passed as WRITEDATA and reports every byte as
// taken; returning a smaller count would make libcurl abort the transfer.
std::size_t sink(char* p, std::size_t s, std::size_t n, void* u) {
  static_cast<RawXfer*>(u)->body.append(p, s * n);
  return s * n;
}

// Sets up conc easy handles once and adds them all. Each round then performs, reaps the finished
// handles and re-adds them until end, and after end waits for the transfers in flight to drain.
Figures viaRawMulti(const std::string& base, const std::string& token, int conc, double seconds) {
  Figures f;
  std::string url = base + kPath + kQuery;
  std::string auth = "Authorization: Bearer " + token;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  // A header with nothing after the colon makes libcurl drop its default Accept header.
  headers = curl_slist_append(headers, "Accept:");
  CURLM* multi = curl_multi_init();
  // xs is never resized, so the &x pointers stored as WRITEDATA and PRIVATE stay valid for the
  // whole run.
  std::vector<RawXfer> xs(static_cast<std::size_t>(conc));
  // Clearing the body is needed; otherwise the next answer would be appended to the previous one.
  auto begin = [&](RawXfer& x) {
    x.body.clear();
    x.started = Clock::now();
    curl_multi_add_handle(multi, x.easy);
  };
  for (auto& x : xs) {
    x.easy = curl_easy_init();
    curl_easy_setopt(x.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(x.easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(x.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(x.easy, CURLOPT_WRITEFUNCTION, &sink);
    curl_easy_setopt(x.easy, CURLOPT_WRITEDATA, &x);
    // PRIVATE carries the slot pointer, which CURLINFO_PRIVATE hands back once the transfer
    // finishes.
    curl_easy_setopt(x.easy, CURLOPT_PRIVATE, &x);
    curl_easy_setopt(x.easy, CURLOPT_TIMEOUT_MS, 10000L);
    begin(x);
  }
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  int running = conc;
  while (running > 0) {
    // This overwrites running with the number of transfers still active; handles re-added below
    // raise it by one each, so the loop does not end before their next perform.
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* e = m->easy_handle;
      CURLcode rc = m->data.result;
      RawXfer* x = nullptr;
      curl_easy_getinfo(e, CURLINFO_PRIVATE, reinterpret_cast<char**>(&x));
      long status = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      // libcurl accepts an easy handle again only after it has been removed from the multi.
      curl_multi_remove_handle(multi, e);
      f.latencySum += std::chrono::duration<double>(Clock::now() - x->started).count();
      // An exchange succeeds on transport success, status 200 and a non-empty body; the bytes are
      // never parsed.
      if (rc == CURLE_OK && status == 200 && !x->body.empty()) {
        ++f.done;
      } else {
        ++f.errors;
      }
      // After end, finished slots stay idle, so running falls to zero and the outer loop ends.
      if (Clock::now() < end) {
        begin(*x);
        ++running;
      }
    }
    // Waits up to 100 ms for socket activity rather than spinning on perform.
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& x : xs) curl_easy_cleanup(x.easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  return f;
}

void print(const char* side, int conc, const Figures& f) {
  std::printf("%-6s conc=%-3d exchanges=%ld errors=%ld rps=%.0f mean_us=%.1f\n", side, conc, f.done, f.errors, f.rps(),
              f.meanUs());
}

}  // namespace

// Options are read in pairs. An unknown flag is skipped together with its value, and a last flag
// with no value is ignored.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: core_bench HOST:PORT [--conc N] [--seconds S] [--token T] [--only client|raw]\n");
    return 2;
  }
  std::string base = std::string("http://") + argv[1];
  std::vector<int> concs = {1, 50};
  double seconds = 5;
  std::string token = "bench-core-token";
  std::string only;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--conc") == 0) {
      // --conc replaces the default list {1, 50} with a single value; atoi gives 0 for text that
      // is not a number.
      concs = {std::atoi(argv[i + 1])};
    } else if (std::strcmp(argv[i], "--seconds") == 0) {
      seconds = std::atof(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--token") == 0) {
      token = argv[i + 1];
    } else if (std::strcmp(argv[i], "--only") == 0) {
      only = argv[i + 1];
    }
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (int conc : concs) {
    // Any --only value other than raw runs the client side, for the full number of seconds.
    if (!only.empty()) {
      print(only.c_str(), conc,
            only == "raw" ? viaRawMulti(base, token, conc, seconds) : viaClient(base, token, conc, seconds));
      continue;
    }
    // Alternate sides so that drift on the machine hits both.
    Figures c1 = viaClient(base, token, conc, seconds / 2);
    Figures r1 = viaRawMulti(base, token, conc, seconds / 2);
    Figures c2 = viaClient(base, token, conc, seconds / 2);
    Figures r2 = viaRawMulti(base, token, conc, seconds / 2);
    // Aggregate order is done, errors, seconds, latencySum. For example, halves of 4000 and 4200
    // exchanges over 2.5 s each give 8200 in 5 s, which is 1640 rps.
    Figures c{c1.done + c2.done, c1.errors + c2.errors, c1.seconds + c2.seconds, c1.latencySum + c2.latencySum};
    Figures r{r1.done + r2.done, r1.errors + r2.errors, r1.seconds + r2.seconds, r1.latencySum + r2.latencySum};
    print("client", conc, c);
    print("raw", conc, r);
    // The difference of the mean times per exchange: client at 1600 rps (625 µs) against raw at
    // 2000 rps (500 µs) gives 125 µs and a ratio of 0.800.
    double perExchangeUs = (1.0 / c.rps() - 1.0 / r.rps()) * 1e6;
    std::printf("ratio conc=%d client/raw=%.3f extra_us_per_exchange=%.1f\n", conc, c.rps() / r.rps(), perExchangeUs);
  }
  curl_global_cleanup();
  return 0;
}
