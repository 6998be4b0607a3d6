#!/usr/bin/env python3
"""ostreld started the way a service manager does it with socket activation:
the launcher here binds the listening sockets, hands them to the daemon as
descriptors 3 onwards with LISTEN_FDS and LISTEN_PID (the daemon's own pid),
and keeps them open across restarts.

  socket_activation.py cases     which passed socket becomes which listener,
                                 and the failures
  socket_activation.py restart [RESTARTS [RATE]]
                                 under a steady stream of new TLS connections
                                 (RATE a second, default 400) the daemon is
                                 stopped with SIGTERM and the next one started
                                 once it has exited, RESTARTS times (default
                                 3): no connection is refused or reset, every
                                 request is answered

Needs OSTREL_BIN_DIR. Prints its figures; exits 1 on a failed check."""
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

BIN = os.path.join(os.environ["OSTREL_BIN_DIR"], "cmd/ostreld/ostreld")
REQUIRED = "portal_token: p\ncore_url: http://127.0.0.1:1/\ncore_token: c\n"
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)
    return ok


def listening(family=socket.AF_INET, host="127.0.0.1", port=0, backlog=socket.SOMAXCONN):
    """A listening TCP socket, as a service manager binds it (the queue length
    systemd uses by default)."""
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind((host, port))
    s.listen(backlog)
    return s


def port_of(s):
    return s.getsockname()[1]


class Daemon:
    """One ostreld process; `passed` become its descriptors 3, 4, ... in that order."""

    def __init__(self, folder, config, passed=(), listen_pid=None, name="d"):
        self.out = os.path.join(folder, name + ".out")
        self.err = os.path.join(folder, name + ".err")
        conf = os.path.join(folder, name + ".yaml")
        with open(conf, "w") as f:
            f.write(config)
        fds = [s.fileno() for s in passed]
        out = os.open(self.out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        err = os.open(self.err, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        pid = os.fork()
        if pid == 0:
            try:
                os.chdir(folder)
                os.dup2(out, 1)
                os.dup2(err, 2)
                # Out of the way first, so that moving one onto 3.. clobbers no other.
                high = [os.dup(fd) for fd in fds]
                for i, fd in enumerate(high):
                    os.dup2(fd, 3 + i)  # inheritable
                env = dict(os.environ)
                if fds:
                    env["LISTEN_FDS"] = str(len(fds))
                    env["LISTEN_PID"] = str(os.getpid() if listen_pid is None else listen_pid)
                os.execve(BIN, [BIN, "-config", conf], env)
            finally:
                os._exit(127)
        os.close(out)
        os.close(err)
        self.pid = pid
        self.status = None

    def line(self, needle, timeout=10.0):
        """The first line of standard output holding needle, waiting for it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open(self.out) as f:
                for l in f:
                    if needle in l:
                        return l
            if self.poll() is not None:
                return None
            time.sleep(0.005)
        return None

    def addr_port(self, msg):
        l = self.line('"msg":"%s"' % msg)
        if l is None:
            return None
        addr = l.split('"addr":"')[1].split('"')[0]
        return int(addr.rsplit(":", 1)[1])

    def poll(self):
        if self.status is None:
            pid, st = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(st)
        return self.status

    def wait(self, timeout=15.0):
        deadline = time.monotonic() + timeout
        while self.poll() is None and time.monotonic() < deadline:
            time.sleep(0.002)
        if self.poll() is None:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
            self.status = "killed"
        return self.status

    def stop(self):
        if self.poll() is None:
            os.kill(self.pid, signal.SIGTERM)
        return self.wait()

    def stderr(self):
        with open(self.err) as f:
            return f.read()

    def socket_inodes(self):
        """The inodes of the sockets among the process's descriptors."""
        inodes = set()
        for fd in os.listdir("/proc/%d/fd" % self.pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (self.pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(int(target[8:-1]))
        return inodes


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def read_answer(s):
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk


def https_get(ctx, port, target="/health", timeout=10.0):
    """One request on a new connection: the status line, or the failure's kind."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as raw:
            with ctx.wrap_socket(raw) as s:
                s.sendall(b"GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" % target.encode())
                answer = read_answer(s)
        return answer.split(b"\r\n", 1)[0].decode(errors="replace") or "empty answer"
    except ConnectionRefusedError:
        return "refused"
    except ConnectionResetError:
        return "reset"
    except (socket.timeout, TimeoutError):
        return "timeout"
    except (ssl.SSLError, OSError) as e:
        return "%s: %s" % (type(e).__name__, e)


def plain_get(port, target):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" % target.encode())
            return read_answer(s).decode(errors="replace")
    except OSError as e:
        return "%s: %s" % (type(e).__name__, e)


def make_certificate(folder):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost", "-keyout", "key.pem", "-out", "cert.pem"],
                   cwd=folder, check=True, capture_output=True)
    return "tls_cert: cert.pem\ntls_key: key.pem\n"


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def cases(folder):
    tls = REQUIRED + make_certificate(folder)
    ctx = tls_context()

    # The north listener from the passed socket, serving on it; the manager's
    # socket still takes connections after the daemon stopped.
    north = listening()
    p = port_of(north)
    d = Daemon(folder, tls + "listen_addr: 127.0.0.1:%d\n" % p, [north], name="north")
    check(d.addr_port("ostreld listening") == p, "north: start-up line names the passed socket's port")
    check(https_get(ctx, p) == "HTTP/1.1 200 OK", "north: /health answered on the passed socket")
    check(os.fstat(north.fileno()).st_ino in d.socket_inodes(), "north: the daemon holds the passed socket")
    check(d.stop() == 0, "north: exit 0 after SIGTERM")
    try:
        with socket.create_connection(("127.0.0.1", p), timeout=2):
            pass
        kept = True
    except OSError:
        kept = False
    check(kept, "north: the passed socket still listens after the daemon's stop")
    north.close()

    # Both listeners passed, the metrics one first; then only the metrics one,
    # the north listener being bound as usual.
    north, metrics = listening(), listening()
    config = tls + "listen_addr: 127.0.0.1:%d\nmetrics_listen: 127.0.0.1:%d\nworkers: 3\n" % (
        port_of(north), port_of(metrics))
    d = Daemon(folder, config, [metrics, north], name="both")
    check(d.addr_port("ostreld listening") == port_of(north), "both: north listener on its passed socket")
    check(d.addr_port("metrics listening") == port_of(metrics), "both: metrics listener on its passed socket")
    check(https_get(ctx, port_of(north)) == "HTTP/1.1 200 OK", "both: /health answered")
    scrape = plain_get(port_of(metrics), "/metrics")
    check("\nostreld_workers 3\n" in scrape, "both: scrape served on the passed metrics socket with the workers gauge")
    check(d.stop() == 0, "both: exit 0")
    config = tls + "listen_addr: 127.0.0.1:0\nmetrics_listen: 127.0.0.1:%d\n" % port_of(metrics)
    d = Daemon(folder, config, [metrics], name="metrics")
    bound = d.addr_port("ostreld listening")
    check(bound not in (None, 0, port_of(metrics)), "metrics only: north listener bound by the daemon")
    check(bound is not None and https_get(ctx, bound) == "HTTP/1.1 200 OK", "metrics only: /health answered")
    check(plain_get(port_of(metrics), "/metrics").startswith("HTTP/1.1 200 "), "metrics only: scrape answered")
    check(d.stop() == 0, "metrics only: exit 0")
    north.close()
    metrics.close()

    # An empty host in listen_addr: a socket bound to every address, IPv4 or IPv6.
    wildcards = [(socket.AF_INET, "0.0.0.0")] + ([(socket.AF_INET6, "::")] if ipv6_loopback() else [])
    for family, host in wildcards:
        s = listening(family, host)
        d = Daemon(folder, tls + "listen_addr: ':%d'\n" % port_of(s), [s], name="wild")
        check(d.addr_port("ostreld listening") == port_of(s), "wildcard %s: taken for an empty host" % host)
        check(https_get(ctx, port_of(s)) == "HTTP/1.1 200 OK", "wildcard %s: /health answered" % host)
        check(d.stop() == 0, "wildcard %s: exit 0" % host)
        s.close()

    # Failures at start-up, and the variables meant for another process.
    stray = listening()
    other = listening()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    unlistened = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    unlistened.bind(("127.0.0.1", 0))
    sp, op = port_of(stray), port_of(other)
    failing = [
        ("neither listener", tls + "listen_addr: 127.0.0.1:%d\n" % op, [other, stray],
         "listen: passed socket 127.0.0.1:%d (descriptor 4) is neither listen_addr 127.0.0.1:%d nor metrics_listen\n"
         % (sp, op)),
        ("neither, with metrics", tls + "listen_addr: 127.0.0.1:0\nmetrics_listen: 127.0.0.1:0\n", [stray],
         "listen: passed socket 127.0.0.1:%d (descriptor 3) is neither listen_addr 127.0.0.1:0 nor metrics_listen "
         "127.0.0.1:0\n" % sp),
        ("datagram socket", tls + "listen_addr: 127.0.0.1:0\n", [udp],
         "listen: passed descriptor 3 is not a listening TCP socket\n"),
        ("not listening", tls + "listen_addr: 127.0.0.1:0\n", [stray, unlistened],
         "listen: passed descriptor 4 is not a listening TCP socket\n"),
    ]
    for name, config, passed, want in failing:
        d = Daemon(folder, config, passed, name="fail")
        status = d.wait()
        err = d.stderr()
        check(status == 1 and err == want, "%s: exit 1 with %r, got %r %r" % (name, want, status, err))
        with open(d.out) as f:
            check(f.read() == "", "%s: nothing on standard output" % name)

    # LISTEN_PID naming another process: the sockets are not ours, and the
    # stray one that would fail start-up is left alone.
    d = Daemon(folder, tls + "listen_addr: 127.0.0.1:0\n", [stray], listen_pid=1, name="notours")
    bound = d.addr_port("ostreld listening")
    check(bound not in (None, 0, sp), "LISTEN_PID of another process: the listener is bound as usual")
    check(d.stop() == 0, "LISTEN_PID of another process: exit 0")
    for s in (stray, other, udp, unlistened):
        s.close()


class Stream:
    """New TLS connections at a steady rate, each making one request and
    closing, started on schedule whether or not earlier ones have been answered
    (as many clients of their own would), by a pool of client threads."""

    def __init__(self, port, rate, clients):
        self.port = port
        self.results = []  # (start, end, outcome)
        self.lock = threading.Lock()
        self.due = threading.Semaphore(0)
        self.starts = []
        self.running = True
        self.threads = [threading.Thread(target=self.client) for _ in range(clients)]
        self.threads.append(threading.Thread(target=self.pace, args=(1.0 / rate,)))
        for t in self.threads:
            t.start()

    def pace(self, interval):
        t = time.monotonic()
        while self.running:
            t += interval
            time.sleep(max(0.0, t - time.monotonic()))
            with self.lock:
                self.starts.append(t)
            self.due.release()

    def client(self):
        ctx = tls_context()
        while True:
            self.due.acquire()
            with self.lock:
                if not self.starts:
                    return
                self.starts.pop(0)
            t0 = time.monotonic()
            outcome = https_get(ctx, self.port, timeout=20.0)
            with self.lock:
                self.results.append((t0, time.monotonic(), outcome))

    def stop(self):
        self.running = False
        self.threads[-1].join()
        for _ in self.threads:
            self.due.release()
        for t in self.threads:
            t.join()


def restart(folder, restarts=3, rate=400, clients=48, steady=1.0):
    listener = listening()
    p = port_of(listener)
    config = REQUIRED + make_certificate(folder) + "listen_addr: 127.0.0.1:%d\n" % p
    d = Daemon(folder, config, [listener], name="gen0")
    if not check(d.addr_port("ostreld listening") == p, "first daemon started on the passed socket"):
        d.stop()
        return
    stream = Stream(p, rate, clients)
    windows = []  # (SIGTERM sent, next daemon listening)
    for gen in range(1, restarts + 1):
        time.sleep(steady)
        t_term = time.monotonic()
        check(d.stop() == 0, "daemon %d: exit 0 after SIGTERM" % (gen - 1))
        t_exit = time.monotonic()
        d = Daemon(folder, config, [listener], name="gen%d" % gen)
        check(d.addr_port("ostreld listening") == p, "daemon %d: started on the passed socket" % gen)
        t_ready = time.monotonic()
        windows.append((t_term, t_exit, t_ready))
    time.sleep(steady)
    stream.stop()
    check(d.stop() == 0, "last daemon: exit 0")
    listener.close()

    results = stream.results
    bad = [r for r in results if r[2] != "HTTP/1.1 200 OK"]
    during = [r for r in results if any(t0 <= r[0] <= t2 for t0, _, t2 in windows)]
    kinds = {}
    for r in bad:
        kinds[r[2]] = kinds.get(r[2], 0) + 1
    span = results[-1][1] - results[0][0] if results else 0
    print("connections: %d in %.1f s (%.0f/s), %d restarts" % (len(results), span, len(results) / max(span, 1e-9),
                                                              restarts))
    for i, (t0, t1, t2) in enumerate(windows):
        n = sum(1 for r in results if t0 <= r[0] <= t2)
        print("restart %d: old daemon exited %.0f ms after SIGTERM, next listening %.0f ms after that; "
              "%d connections made in between" % (i + 1, (t1 - t0) * 1e3, (t2 - t1) * 1e3, n))
    slowest = max((r[1] - r[0] for r in during), default=0)
    # Started before the old daemon exited, answered after the next one listened.
    queued = sum(1 for r in results if any(r[0] < t1 and r[1] > t2 for _, t1, t2 in windows))
    print("made during the restarts: %d, slowest answered in %.0f ms; %d waited for the next daemon" % (
        len(during), slowest * 1e3, queued))
    print("refused: %d, reset: %d, other failures: %d %s" % (
        kinds.get("refused", 0), kinds.get("reset", 0), len(bad) - kinds.get("refused", 0) - kinds.get("reset", 0),
        kinds))
    check(not bad, "every connection answered 200")
    check(len(during) >= restarts, "connections were made while the daemon restarted")
    check(queued >= 1, "some connections waited in the queue for the next daemon")


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode not in ("cases", "restart"):
        print(__doc__)
        return 2
    with tempfile.TemporaryDirectory(prefix="ostreld-activation-") as folder:
        if mode == "cases":
            cases(folder)
        else:
            numbers = [int(a) for a in sys.argv[2:4]]
            restart(folder, *numbers)
    print("%s: %s" % (mode, "FAILED %d checks" % len(failures) if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
