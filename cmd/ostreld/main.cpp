// ostreld: command line, configuration, start-up, a certificate reload on
// SIGHUP, and a graceful stop on SIGINT or SIGTERM.
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory.h"
#include "config/config.h"
#include "flags/flags.h"
#include "run.h"
#include "version.h"

// jemalloc's settings: freed pages go back to the system within about a second
// (by one background thread, started in main), so memory follows the
// connections the daemon holds without a system call on the request path.
//
// Slabs of at least four pages, and of sixteen from 512-byte regions up: by
// default a TLS connection's largest block (8 KiB) gets a slab of its own and
// 1 KiB blocks come four to a page, so a wave of connections makes a few slabs
// for every connection, each with bookkeeping that jemalloc keeps and never
// gives back. Larger slabs leave less of it behind a wave (bench/README.md
// has the figures).
extern "C" {
const char* malloc_conf =
    "max_background_threads:1,dirty_decay_ms:1000,muzzy_decay_ms:0,slab_sizes:128-511:4|512-14336:16";
}

namespace {

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel;

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  flags::Outcome cmd = flags::parse(argc > 0 ? argv[0] : "ostreld", args);
  if (cmd.exit) {
    writeAll(2, cmd.errText);
    return cmd.status;
  }
  if (cmd.opts.version) {
    writeAll(1, std::string(kVersion) + "\n");
    return 0;
  }

  auto [cfg, err] = config::Load(cmd.opts.config);
  if (err) {
    writeAll(2, "config: " + err.text() + "\n");
    return 1;
  }

  // SIGINT, SIGTERM and SIGHUP are blocked before run starts any thread, so
  // every thread inherits the mask and the signals wait in the kernel's one
  // pending slot each until sigwait below takes them; after the first stop
  // signal any later one stays pending and changes nothing. A peer that closes
  // a socket or our standard output must not end the process either.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  ostrel::setUpAllocator(ostreld::workerCount(cfg));

  auto [started, runErr] = ostreld::run(std::move(cfg));
  if (runErr) {
    writeAll(2, "listen: " + runErr.text() + "\n");
    return 1;
  }

  // Readiness for a service manager; without NOTIFY_SOCKET these do nothing.
  sd_notify(0, "READY=1");
  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) {
      continue;
    }
    if (sig != SIGHUP) {
      break;
    }
    started.reload();
  }
  sd_notify(0, "STOPPING=1");
  started.shutdown();
  return 0;
}
