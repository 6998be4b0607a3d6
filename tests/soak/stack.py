"""The processes under test: the core simulator with every fault on, and the
daemon in front of it, configured by scripts/lib/devstack.sh as scripts/run
and scripts/smoke configure theirs."""
import json
import os
import secrets
import socket
import ssl
import subprocess
import threading
import time

from . import REQUEST_TIMEOUT, SRC, log


class Stack:
    """The simulator, the daemon and every helper process, stopped however the run ends."""

    def __init__(self, work):
        self.work = work
        self.procs = []
        self.lock = threading.Lock()
        # Set by start().
        self.ca = self.portal_token = self.data = self.daemon = self.port = None
        self.out_log, self.err_log = os.path.join(work, "ostreld.log"), os.path.join(work, "ostreld.err")

    def spawn(self, args, **kw):
        p = subprocess.Popen(args, **kw)
        with self.lock:
            self.procs.append(p)
        return p

    def cleanup(self):
        with self.lock:
            procs = list(self.procs)
        for p in procs:
            if p.poll() is None:
                p.terminate()
        end = time.monotonic() + 8
        for p in procs:
            try:
                p.wait(max(0.1, end - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def start(self, a):
        """Certificates, the simulator and the daemon; returns the addresses
        the daemon and the core listen on."""
        daemon_bin, sim_bin = ensure_built(a.build)
        work = self.work
        devstack("devstack_certs", work)
        self.ca = os.path.join(work, "ca.pem")
        self.portal_token, core_token = secrets.token_hex(24), secrets.token_hex(24)

        dump = subprocess.run([sim_bin, "-synthetic", str(a.lines), "-dump"], capture_output=True, check=True)
        self.data = json.loads(dump.stdout)
        fault_flags = ["-fault-delay", "6", "-fault-delay-range", "50ms-1500ms", "-fault-error", "3",
                       "-fault-reset", "2", "-fault-garbage", "2", "-fault-hang", "1",
                       "-fault-idle-close", "2s-10s", "-fault-down", "2s/30s", "-fault-seed", str(a.seed)]
        sim_log = os.path.join(work, "core-sim.log")
        sim = self.spawn([sim_bin, "-listen", "127.0.0.1:0", "-token", core_token, "-synthetic", str(a.lines),
                          "-threads", "2", *fault_flags], stdout=open(sim_log, "w"), stderr=subprocess.STDOUT)
        core_addr = wait_line(sim_log, sim, "core-sim listening")["addr"]

        config = os.path.join(work, "config.yaml")
        devstack("devstack_config", config, work, "127.0.0.1:0", f"http://{core_addr}",
                 f"{int(REQUEST_TIMEOUT * 1000)}ms", env={"PORTAL_TOKEN": self.portal_token, "CORE_TOKEN": core_token})
        env = dict(os.environ)
        # Leaks make the exit status non-zero; a small quarantine keeps the memory band meaningful.
        env["ASAN_OPTIONS"] = "detect_leaks=1:quarantine_size_mb=16:malloc_context_size=10"
        self.daemon = self.spawn([daemon_bin, "-config", config], stdout=open(self.out_log, "w"),
                                 stderr=open(self.err_log, "w"), env=env)
        addr = wait_line(self.out_log, self.daemon, "ostreld listening")["addr"]
        self.port = int(addr.rsplit(":", 1)[1])
        return addr, core_addr

    def tls(self, alpn):
        """A TLS connection to the daemon offering one protocol."""
        ctx = ssl.create_default_context(cafile=self.ca)
        ctx.set_alpn_protocols([alpn])
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        return ctx.wrap_socket(s, server_hostname="127.0.0.1")


def devstack(fn, *args, env=None):
    """Runs one function of scripts/lib/devstack.sh with args (and, for the
    tokens it reads, env)."""
    subprocess.run(["bash", "-c", '. "$1/scripts/lib/devstack.sh" && shift && "$@"', "_", SRC, fn, *args],
                   check=True, env=dict(os.environ, **(env or {})))


def wait_line(path, proc, key, timeout=30):
    """The first JSON line of the log at path whose msg is key."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with open(path) as f:
                for line in f:
                    if f'"msg":"{key}"' in line:
                        return json.loads(line)
        except FileNotFoundError:
            pass
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    with open(path) as f:
        raise RuntimeError(f"no {key!r} line:\n{f.read()[-2000:]}")


def ensure_built(build):
    bindir = os.path.join(SRC, "build", build)
    daemon = os.path.join(bindir, "cmd/ostreld/ostreld")
    sim = os.path.join(bindir, "tools/core-sim/ostreld-core-sim")
    if not (os.access(daemon, os.X_OK) and os.access(sim, os.X_OK)):
        log(f"building ostreld and ostreld-core-sim ({build})")
        subprocess.run(["cmake", "--preset", build], cwd=SRC, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", build, "-j", "2", "--target", "ostreld", "ostreld-core-sim"],
                       cwd=SRC, check=True, stdout=subprocess.DEVNULL)
    return daemon, sim


def tail(path, n=5):
    try:
        with open(path) as f:
            return " | ".join(f.read().strip().splitlines()[-n:])
    except OSError:
        return ""
