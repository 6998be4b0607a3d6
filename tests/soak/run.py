"""The order of a soak: the stack up, traffic and hostile clients for the
run's length, SIGTERM while the mixed clients go on, then the report."""
import argparse
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from . import SHUTDOWN_DEADLINE, checks, log
from .hostile import Hostile
from .sampler import Sampler
from .stack import Stack
from .traffic import Traffic


class Soak:
    """One run: its stack, its parts, and the moments that divide it."""

    def __init__(self, args):
        self.args = args
        self.rnd = random.Random(args.seed)
        self.stop_traffic = threading.Event()  # python clients stop
        self.stop_extra = threading.Event()  # bulk and hostile stop
        self.lock = threading.Lock()
        self.sigterm_at = None
        self.t_start = self.t_end = self.stopped_at = self.exit_status = None
        self.stack = self.traffic = self.hostile = self.sampler = None

    def after_sigterm(self):
        return self.sigterm_at is not None

    def run(self):
        a = self.args
        self.stack = Stack(tempfile.mkdtemp(prefix="ostrel-soak-"))
        try:
            return self.run_in(a)
        finally:
            self.stop_traffic.set()
            self.stop_extra.set()
            self.stack.cleanup()
            if a.keep:
                log(f"files kept in {self.stack.work}")
            else:
                shutil.rmtree(self.stack.work, ignore_errors=True)

    def run_in(self, a):
        addr, core_addr = self.stack.start(a)
        self.traffic, self.hostile, self.sampler = Traffic(self), Hostile(self), Sampler(self)
        daemon = self.stack.daemon
        duration = a.seconds if a.seconds else a.minutes * 60
        log(f"{a.build} build, {duration:.0f} s of traffic, seed {a.seed}, daemon on {addr}, core on {core_addr}")

        sampler = threading.Thread(target=self.sampler.run, daemon=True)
        sampler.start()
        clients = []
        for i in range(a.clients):
            rnd = random.Random(a.seed * 1000 + i)
            client = self.traffic.h1_client if i % 2 == 0 else self.traffic.h2_client
            clients.append(threading.Thread(target=client, args=(rnd,), daemon=True))
        extra = [threading.Thread(target=self.traffic.bulk_driver, daemon=True),
                 threading.Thread(target=self.hostile.hostile_driver, daemon=True)]
        self.t_start = time.monotonic()
        for t in clients + extra:
            t.start()
        end = self.t_start + duration
        while time.monotonic() < end and daemon.poll() is None:
            time.sleep(0.5)
        # Bulk rounds and hostile clients wind down; the mixed clients go on
        # through the shutdown.
        self.stop_extra.set()
        for t in extra:
            t.join(120)
        if extra[0].is_alive():
            self.traffic.bulk_failed.append("a round still ran 120 s after the traffic stopped")
        self.t_end = time.monotonic()
        time.sleep(0.5)
        if daemon.poll() is not None and self.sampler.died_at is None:
            self.sampler.died_at = time.monotonic()  # the sampler may not have looked since
        self.sigterm_at = time.monotonic()
        if daemon.poll() is None:
            daemon.send_signal(signal.SIGTERM)
        try:
            self.exit_status = daemon.wait(SHUTDOWN_DEADLINE + 10)
        except subprocess.TimeoutExpired:
            self.exit_status = "still running 15 s after SIGTERM"
            daemon.kill()
            daemon.wait()
        self.stopped_at = time.monotonic()
        self.stop_traffic.set()
        for t in clients + self.hostile.threads:
            t.join(5)
        sampler.join(5)
        return checks.report(self)


def main():
    ap = argparse.ArgumentParser(prog="scripts/soak", description="Soak ostreld against a failing core.")
    ap.add_argument("--minutes", type=float, default=2)
    ap.add_argument("--seconds", type=float, help="run this many seconds instead (short runs)")
    ap.add_argument("--build", choices=["release", "asan"], default="release")
    ap.add_argument("--seed", type=int, default=1, help="seed of the core's faults and of the traffic")
    ap.add_argument("--clients", type=int, default=6, help="mixed-traffic clients, HTTP/1.1 and HTTP/2 by turns")
    ap.add_argument("--lines", type=int, default=2000, help="lines in the synthetic data set")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder (logs, configuration)")
    args = ap.parse_args()
    for tool in ("h2load", "openssl"):
        if shutil.which(tool) is None:
            sys.exit(f"soak: {tool} not found; scripts/setup installs it")

    soak = Soak(args)

    def stop(signum, _frame):
        raise SystemExit(128 + signum)

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, stop)
    sys.exit(soak.run())
