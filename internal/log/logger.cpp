#include "log/logger.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "json/json.h"

namespace ostrel::log {
namespace {

constexpr json::WriteOptions kLogText{.escapeHtml = false};

// "INFO", or for a level between the named ones the nearest named one below
// and the distance: "INFO+2", "DEBUG-1".
void appendLevel(std::string& out, Level l) {
  int v = static_cast<int>(l);
  const char* base = "ERROR";
  int rel = v - static_cast<int>(Level::Error);
  if (v < static_cast<int>(Level::Info)) {
    base = "DEBUG";
    rel = v - static_cast<int>(Level::Debug);
  } else if (v < static_cast<int>(Level::Warn)) {
    base = "INFO";
    rel = v - static_cast<int>(Level::Info);
  } else if (v < static_cast<int>(Level::Error)) {
    base = "WARN";
    rel = v - static_cast<int>(Level::Warn);
  }
  out.append(base);
  if (rel > 0) {
    out.push_back('+');
  }
  if (rel != 0) {
    out.append(std::to_string(rel));
  }
}

// Writes all of buf, retrying partial and interrupted writes. A descriptor
// that stays unwritable for a second, or fails, loses the rest of the line:
// logging never stops the caller for long.
void writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) {
      continue;
    }
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{fd, POLLOUT, 0};
      if (::poll(&pfd, 1, 1000) > 0) {
        continue;
      }
    }
    return;
  }
}

}  // namespace

Logger::Logger(Level min, int fd, Clock clock) : min_(min), fd_(fd), clock_(std::move(clock)) {
  if (!clock_) {
    clock_ = timefmt::now;
  }
}

std::string Logger::format(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  std::string out;
  out.reserve(96 + msg.size());
  out.append("{\"time\":\"");
  out.append(timefmt::formatLocalNano(clock_()));
  out.append("\",\"level\":\"");
  appendLevel(out, l);
  out.append("\",\"msg\":");
  json::writeString(out, msg, kLogText);
  for (const Attr& a : attrs) {
    out.push_back(',');
    json::writeString(out, a.key, kLogText);
    out.push_back(':');
    if (const auto* s = std::get_if<std::string_view>(&a.value)) {
      json::writeString(out, *s, kLogText);
    } else {
      out.append(std::to_string(std::get<std::int64_t>(a.value)));
    }
  }
  out.push_back('}');
  return out;
}

void Logger::log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!enabled(l)) {
    return;
  }
  std::string line = format(l, msg, attrs);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(mu_);
  writeAll(fd_, line.data(), line.size());
}

}  // namespace ostrel::log
