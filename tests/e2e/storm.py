#!/usr/bin/env python3
"""A device storm against the real daemon and the core simulator.

The simulator answers every call after 0.5 to 1.5 s. Devices flood
/capport/api over HTTP/2 from many connections (h2load) at many times what the
core can take within the daemon's budget, while a portal client makes /v1
lookups and subscription reads at a steady rate. Checked: every /v1 call is
answered 200 within request_timeout; every captive-portal request is answered
200, the shed ones with the base answer; the core never has more calls in
flight than core_max_inflight (counted by the simulator); the daemon's RSS
stays bounded.

Needs OSTREL_BIN_DIR. STORM_SECONDS (default 20), STORM_CLIENTS (default 100),
STORM_STREAMS (streams per connection, default 10), STORM_RPS (requests per
second per connection, 0 for as fast as answered; default 20), STORM_BUDGET
(default 64), STORM_TIMEOUT (request_timeout, default 4s), STORM_DELAY (the
core's delay range, default 500ms-1500ms; a subscription read makes two core
calls in a row, so with delays past half of request_timeout STORM_READS=0
leaves reads out), STORM_CPUS (a CPU list the
daemon is pinned to with taskset) change the run; the figures are printed at
the end."""
import http.client
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

BIN = os.environ["OSTREL_BIN_DIR"]
SIM = os.path.join(BIN, "tools/core-sim/ostreld-core-sim")
DAEMON = os.path.join(BIN, "cmd/ostreld/ostreld")
SECONDS = float(os.environ.get("STORM_SECONDS", "20"))
CLIENTS = int(os.environ.get("STORM_CLIENTS", "100"))
STREAMS = int(os.environ.get("STORM_STREAMS", "10"))
RPS = int(os.environ.get("STORM_RPS", "20"))
BUDGET = int(os.environ.get("STORM_BUDGET", "64"))
TIMEOUT = os.environ.get("STORM_TIMEOUT", "4s")
TIMEOUT_S = float(TIMEOUT.rstrip("s"))
DELAY = os.environ.get("STORM_DELAY", "500ms-1500ms")
CPUS = os.environ.get("STORM_CPUS", "")
READS = os.environ.get("STORM_READS", "1") != "0"
RSS_LIMIT_MB = 512
PORTAL_TOKEN = "portal-secret"
PORTAL_URL = "https://portal.example/"

BASE = {"can-extend-session": False, "captive": False, "user-portal-url": PORTAL_URL}
CAPTIVE = {"can-extend-session": False, "captive": True, "user-portal-url": PORTAL_URL}

# Devices come from 127.0.0.1, whose every port belongs to a walled line: an
# answered device is captive, a shed one gets the base answer. The portal looks
# up another line and reads the subscription that holds it (two core calls,
# one after the other: 1 to 3 s with this core).
DATA = {
    "tiers": ["basic"],
    "subscriptions": [{"id": 1, "portal_subscription_id": "S-1", "tenant": "t", "internet_active": False,
                       "abuse_isolated": False},
                      {"id": 2, "portal_subscription_id": "S-2", "tenant": "t", "internet_active": False,
                       "abuse_isolated": False}],
    "lines": [
        {"circuit_id": "dev", "subscription_id": 2, "tier": "basic", "walled_state": "no_service"},
        {"circuit_id": "pub", "subscription_id": 1, "tier": "basic", "walled_state": "no_service"},
    ],
    "ipv4_blocks": [
        {"circuit_id": "dev", "from": "2020-01-01T00:00:00Z", "inside_addr": "100.64.0.1", "port_first": 1024,
         "port_last": 65535, "public_addr": "127.0.0.1"},
        {"circuit_id": "pub", "from": "2020-01-01T00:00:00Z", "inside_addr": "100.64.0.2", "port_first": 1024,
         "port_last": 65535, "public_addr": "198.18.0.1"},
    ],
    "ipv6_prefixes": [],
}

failures = []


def check(title, ok, detail=""):
    print(("ok    " if ok else "FAIL  ") + title + (f": {detail}" if detail else ""))
    if not ok:
        failures.append(title)


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def wait_line(path, needle, proc, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if proc.poll() is not None:
            break
        with open(path) as f:
            for line in f:
                if needle in line:
                    return json.loads(line)
        time.sleep(0.05)
    raise RuntimeError(f"no {needle!r} line in {path}")


def get(port, path, ctx, token=None):
    """One request on a fresh connection: (status, body, seconds)."""
    c = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=TIMEOUT_S + 10)
    t = time.monotonic()
    try:
        c.request("GET", path, headers={"Authorization": "Bearer " + token} if token else {})
        r = c.getresponse()
        return r.status, r.read(), time.monotonic() - t
    finally:
        c.close()


def main():
    work = tempfile.mkdtemp(prefix="ostrel-storm-")
    procs = []
    try:
        return storm(work, procs)
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(work, ignore_errors=True)


def storm(work, procs):
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    data = os.path.join(work, "data.json")
    with open(data, "w") as f:
        json.dump(DATA, f)

    sim_out = os.path.join(work, "sim.out")
    sim = subprocess.Popen([SIM, "-listen", "127.0.0.1:0", "-token", "core-secret", "-data", data, "-threads", "4",
                            "-fault-delay", "100", "-fault-delay-range", DELAY, "-fault-seed", "7"],
                           stdout=open(sim_out, "w"), stderr=subprocess.STDOUT)
    procs.append(sim)
    sim_addr = wait_line(sim_out, "core-sim listening", sim)["addr"]

    conf = os.path.join(work, "config.yaml")
    with open(conf, "w") as f:
        f.write(f"""listen_addr: "127.0.0.1:0"
metrics_listen: "127.0.0.1:0"
tls_cert: {cert}
tls_key: {key}
portal_token: {PORTAL_TOKEN}
core_url: http://{sim_addr}
core_token: core-secret
request_timeout: {TIMEOUT}
capport_enabled: true
capport_portal_url: "{PORTAL_URL}"
core_max_inflight: {BUDGET}
capport_core_share: 50
""")
    d_out = os.path.join(work, "daemon.out")
    pin = ["taskset", "-c", CPUS] if CPUS else []
    daemon = subprocess.Popen(pin + [DAEMON, "-config", conf], stdout=open(d_out, "w"),
                              stderr=open(os.path.join(work, "daemon.err"), "w"))
    procs.append(daemon)
    port = int(wait_line(d_out, "ostreld listening", daemon)["addr"].rsplit(":", 1)[1])
    metrics_addr = wait_line(d_out, "metrics listening", daemon)["addr"]

    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE

    # Before the storm a device is answered from its line.
    status, body, _ = get(port, "/capport/api", ctx)
    check("device answered from its line before the storm", status == 200 and json.loads(body) == CAPTIVE,
          f"{status} {body!r}")

    rss_start = rss_mb(daemon.pid)
    stop = threading.Event()
    portal, devices, rss = [], [], [rss_start]

    def portal_client(n):
        paths = ["/v1/lookup/public-endpoint?ip=198.18.0.1&port=1024"]
        if READS:
            paths.append("/v1/subscriptions/S-1")
        i = n
        while not stop.is_set():
            path = paths[i % len(paths)]
            i += 1
            try:
                status, _, took = get(port, path, ctx, PORTAL_TOKEN)
            except OSError as e:
                status, took = repr(e), TIMEOUT_S + 10
            portal.append((path, status, took))
            stop.wait(0.25)

    def device_sampler():
        while not stop.is_set():
            try:
                status, body, _ = get(port, "/capport/api", ctx)
                devices.append((status, json.loads(body)))
            except (OSError, ValueError) as e:
                devices.append((repr(e), None))

    def rss_watch():
        while not stop.is_set():
            rss.append(rss_mb(daemon.pid))
            stop.wait(0.5)

    helpers = [threading.Thread(target=portal_client, args=(n,)) for n in range(4)]
    helpers += [threading.Thread(target=device_sampler), threading.Thread(target=rss_watch)]
    for t in helpers:
        t.start()
    flood = ["h2load", "-c", str(CLIENTS), "-m", str(STREAMS), "-D", str(int(SECONDS)),
             f"https://127.0.0.1:{port}/capport/api"]
    if RPS > 0:
        flood[1:1] = ["--rps", str(RPS)]
    h2 = subprocess.run(flood, capture_output=True, text=True, timeout=SECONDS + 60)
    stop.set()
    for t in helpers:
        t.join()

    # The flood: every request answered 200.
    out = h2.stdout
    m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored, "
                  r"(\d+) timeout", out)
    codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
    if not m or not codes:
        check("h2load ran", False, out[-2000:] + h2.stderr[-2000:])
        return 1
    done, failed, errored, timed = int(m.group(3)), int(m.group(5)), int(m.group(6)), int(m.group(7))
    ok2xx = int(codes.group(1))
    check("every flooded captive-portal request answered 200", done > 0 and failed == errored == timed == 0 and
          ok2xx == done, f"{done} done, {ok2xx} 2xx, {failed} failed, {errored} errored, {timed} timed out")

    # Sampled devices: 200, and either the line's answer or the base answer.
    bad = [d for d in devices if d[0] != 200 or d[1] not in (BASE, CAPTIVE)]
    shed_seen = sum(1 for d in devices if d[1] == BASE)
    check("sampled devices answered 200 with the captive or the base answer", devices and not bad,
          f"{len(devices)} sampled, {shed_seen} base, bad {bad[:3]}")

    # The portal: every call 200 within request_timeout.
    slow = [p for p in portal if p[1] != 200 or p[2] >= TIMEOUT_S]
    def p99of(xs):
        xs = sorted(xs)
        return xs[min(len(xs) - 1, int(len(xs) * 0.99))] if xs else float("nan")

    lat = sorted(p[2] for p in portal)
    p99 = p99of(lat)
    p99_lookup = p99of([p[2] for p in portal if "lookup" in p[0]])
    p99_read = p99of([p[2] for p in portal if "subscriptions" in p[0]])
    check("every /v1 call answered 200 within request_timeout", len(portal) >= 10 and not slow,
          f"{len(portal)} calls, p99 {p99:.3f}s, max {lat[-1] if lat else 0:.3f}s, failed {slow[:3]}")

    # The core never had more in flight than the budget.
    with urllib.request.urlopen(f"http://{sim_addr}/stats", timeout=5) as r:
        stats = json.loads(r.read())
    check("core never had more calls in flight than core_max_inflight",
          0 < stats["in_flight_max"] <= BUDGET, f"{stats}, budget {BUDGET}")

    # The daemon shed captive-portal calls, and counted them.
    with urllib.request.urlopen(f"http://{metrics_addr}/metrics", timeout=5) as r:
        scrape = r.read().decode()

    def metric(name):
        mm = re.search("^" + re.escape(name) + r" (\S+)$", scrape, re.M)
        return float(mm.group(1)) if mm else None

    shed = metric('ostreld_core_budget_refused_total{route_class="capport"}')
    v1_refused = metric('ostreld_core_budget_refused_total{route_class="v1"}')
    v1_queued = metric('ostreld_core_budget_queued_total{route_class="v1"}')
    check("captive-portal calls shed and counted", shed is not None and shed > 0 and shed >= shed_seen,
          f"{shed} shed, {shed_seen} seen by the sampler")
    check("no /v1 call refused by the budget", v1_refused == 0, f"{v1_refused}")

    top = max(rss)
    check(f"daemon RSS bounded (under {RSS_LIMIT_MB} MiB)", top < RSS_LIMIT_MB,
          f"start {rss_start:.0f} MiB, most {top:.0f} MiB, end {rss[-1]:.0f} MiB")
    check("daemon still running", daemon.poll() is None, f"status {daemon.returncode}")

    print(f"figures: core in flight at most {stats['in_flight_max']} (budget {BUDGET}), core calls {stats['calls']}; "
          f"/v1 calls {len(portal)}, p99 {p99 * 1000:.0f} ms (lookups {p99_lookup * 1000:.0f} ms, reads "
          f"{p99_read * 1000:.0f} ms), max {lat[-1] * 1000 if lat else 0:.0f} ms; "
          f"v1 queued {v1_queued:.0f}; capport requests {done} ({ok2xx} 2xx), shed {shed:.0f}; "
          f"RSS start {rss_start:.0f} MiB, most {top:.0f} MiB")
    print("storm: " + ("FAILED " + ", ".join(failures) if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
