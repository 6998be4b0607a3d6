// The process series, read from procfs at each scrape.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "metrics/text.h"

namespace ostrel::metrics {

namespace {

// An unreadable file gives an empty string; statFields then returns no fields and bootTime returns
// 0.
std::string slurp(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fields of /proc/self/stat after the command name, the first being field 3
// (the state).
std::vector<std::string> statFields() {
  std::string stat = slurp("/proc/self/stat");
  std::vector<std::string> fields;
  // The command name in parentheses may itself hold spaces or ')', so the split starts after the
  // last ')'.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 1));
  std::string f;
  while (in >> f) fields.push_back(f);
  return fields;
}

double field(const std::vector<std::string>& fields, int number) {
  // Fields are numbered from 1, as in the procfs table, so field 3 is index 0; a missing field, or
  // text from_chars cannot read, yields 0.
  std::size_t i = static_cast<std::size_t>(number - 3);
  if (i >= fields.size()) return 0;
  double v = 0;
  std::from_chars(fields[i].data(), fields[i].data() + fields[i].size(), v);
  return v;
}

double bootTime() {
  std::istringstream in(slurp("/proc/stat"));
  std::string line;
  while (std::getline(in, line)) {
    // The "btime" line of /proc/stat gives the boot time in seconds since the Unix epoch.
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

int openFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

void gauge(std::string& out, std::string_view name, std::string_view type, std::string_view help, double v) {
  detail::header(out, name, type, help);
  out += name;
  out += ' ';
  detail::appendValue(out, v);
  out += '\n';
}

}  // namespace

void renderProcess(std::string& out) {
  // Fields 14 and 15 (user and system time) and 22 (start time since boot) are in clock ticks,
  // field 24 (resident set) is in pages, and field 23 (virtual size) is already in bytes. At 100
  // ticks a second, a start of 4200 ticks after a btime of 1000 gives 1042 seconds.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  std::vector<std::string> f = statFields();
  gauge(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
        (field(f, 14) + field(f, 15)) / tick);
  gauge(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", field(f, 24) * page);
  gauge(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", field(f, 23));
  gauge(out, "process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.",
        bootTime() + field(f, 22) / tick);
  gauge(out, "process_open_fds", "gauge", "Number of open file descriptors.", openFds());
  rlimit rl{};
  // A failed getrlimit reports 0; the soft limit is the one new descriptors are held to.
  double maxFds = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 ? static_cast<double>(rl.rlim_cur) : 0;
  gauge(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.", maxFds);
}

}  // namespace ostrel::metrics
