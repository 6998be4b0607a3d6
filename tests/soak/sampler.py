"""The daemon watched every second: resident memory, open descriptors,
threads and established connections, until it exits."""
import os
import time


class Sampler:
    def __init__(self, soak):
        self.soak = soak
        self.samples = []  # (t, rss_kb, fds, threads, conns)
        self.died_at = None  # when the daemon was found gone before SIGTERM

    def run(self):
        daemon, port = self.soak.stack.daemon, self.soak.stack.port
        pid = daemon.pid
        while daemon.poll() is None:
            try:
                status = open(f"/proc/{pid}/status").read()
                rss = int(status.split("VmRSS:")[1].split()[0])
                threads = int(status.split("Threads:")[1].split()[0])
                fds = len(os.listdir(f"/proc/{pid}/fd"))
            except (OSError, IndexError, ValueError):
                break
            self.samples.append((time.monotonic(), rss, fds, threads, established(port)))
            time.sleep(1)
        if self.soak.sigterm_at is None:
            self.died_at = time.monotonic()


def established(port):
    """TCP connections to port in state ESTABLISHED."""
    n = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    cols = line.split()
                    if cols[3] == "01" and int(cols[1].rsplit(":", 1)[1], 16) == port:
                        n += 1
        except OSError:
            pass
    return n
