#!/usr/bin/env python3
"""ostreld-core-sim's fault mode as a program: each kind of fault, alone at a
share of 100%, seen from a plain HTTP/1.1 client; and the same seed giving the
same faults twice. Needs OSTREL_BIN_DIR."""
import http.client
import json
import os
import socket
import subprocess
import sys
import time

SIM = os.path.join(os.environ["OSTREL_BIN_DIR"], "tools/core-sim/ostreld-core-sim")
TOKEN = "secret"
PATH = "/v0/lines/L0000003/status"
failures = []
passed = 0


def start(*flags):
    p = subprocess.Popen([SIM, "-listen", "127.0.0.1:0", "-token", TOKEN, "-synthetic", "20", *flags],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    line = p.stdout.readline()
    try:
        return p, json.loads(line)["addr"]
    except (ValueError, KeyError):
        p.kill()
        raise RuntimeError("simulator did not start: " + line + p.stdout.read())


def stop(p):
    p.terminate()
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def call(addr, timeout=5.0, conn=None):
    """One GET: (status, body, seconds)."""
    host, port = addr.rsplit(":", 1)
    c = conn or http.client.HTTPConnection(host, int(port), timeout=timeout)
    t = time.monotonic()
    c.request("GET", PATH, headers={"Authorization": "Bearer " + TOKEN})
    r = c.getresponse()
    body = r.read()
    return r.status, body, time.monotonic() - t


def outcome(addr, timeout=5.0):
    try:
        status, body, _ = call(addr, timeout)
        return f"{status}:{len(body)}"
    except (ConnectionError, http.client.HTTPException, OSError) as e:
        return type(e).__name__


def is_json(body):
    try:
        json.loads(body)
        return True
    except ValueError:
        return False


def check(title, ok, detail=""):
    global passed
    if ok:
        passed += 1
    else:
        failures.append(f"{title}: {detail}")
        print(f"FAIL  {title}: {detail}")


def delay(addr):
    status, body, took = call(addr)
    return status == 200 and is_json(body) and 0.3 <= took < 2, f"{status} after {took:.2f}s"


def error(addr):
    seen = set()
    for _ in range(20):
        status, body, _ = call(addr)
        if status not in (500, 503) or len(body) <= 4096:
            return False, f"{status} with {len(body)} bytes"
        seen.add(status)
    return seen == {500, 503}, f"statuses {seen}"


def garbage(addr):
    status, body, _ = call(addr)
    return status == 200 and not is_json(body), f"{status} {body[:40]!r}"


def reset(addr):
    got = outcome(addr)
    return got in ("ConnectionResetError", "RemoteDisconnected", "IncompleteRead"), got


def hang(addr):
    got = outcome(addr, timeout=1.0)
    return got in ("TimeoutError", "timeout"), got


def idle_close(addr):
    host, port = addr.rsplit(":", 1)
    c = http.client.HTTPConnection(host, int(port), timeout=5)
    status, _, _ = call(addr, conn=c)
    time.sleep(0.1)
    c.sock.settimeout(0.05)
    try:
        alive = c.sock.recv(1) != b""  # EOF: closed
    except TimeoutError:
        alive = True
    if not alive or status != 200:
        return False, f"closed before the drawn idle time, status {status}"
    c.sock.settimeout(2)
    closed_at = time.monotonic()
    got = c.sock.recv(1)
    took = time.monotonic() - closed_at
    return got == b"" and took < 1.5, f"read {got!r} after {took:.2f}s"


def down(addr):
    # Down 1 s in every 2 s: within 3 s the listener refuses, and it comes back;
    # a connection open when the core goes down is cut.
    host, port = addr.rsplit(":", 1)
    held = socket.create_connection((host, int(port)))
    held.settimeout(3)
    refused = served = 0
    end = time.monotonic() + 3.0
    while time.monotonic() < end:
        got = outcome(addr, timeout=1.0)
        refused += got == "ConnectionRefusedError"
        served += got.startswith("200:") and refused > 0
        time.sleep(0.05)
    try:
        cut = held.recv(1) == b""
    except (ConnectionResetError, TimeoutError) as e:
        cut = isinstance(e, ConnectionResetError)
    return refused > 0 and served > 0 and cut, f"refused {refused}, served after {served}, held cut {cut}"


def stats(addr):
    host, port = addr.rsplit(":", 1)
    c = http.client.HTTPConnection(host, int(port), timeout=5)
    c.request("GET", "/stats")
    return json.loads(c.getresponse().read())


def in_flight(addr):
    # Five delayed calls at once, and then two in a row: /stats sees the five
    # while they wait, none once they are answered, and keeps five as the most.
    import threading
    before = stats(addr)
    threads = [threading.Thread(target=call, args=(addr,)) for _ in range(5)]
    for t in threads:
        t.start()
    time.sleep(0.15)
    during = stats(addr)
    for t in threads:
        t.join()
    call(addr)
    call(addr)
    after = stats(addr)
    ok = (before == {"calls": 0, "in_flight": 0, "in_flight_max": 0} and during["in_flight"] == 5
          and after == {"calls": 7, "in_flight": 0, "in_flight_max": 5})
    return ok, f"before {before}, during {during}, after {after}"


CASES = [
    ("calls in flight counted", ["-fault-delay", "100", "-fault-delay-range", "300ms-400ms"], in_flight),
    ("delay past its lower bound", ["-fault-delay", "100", "-fault-delay-range", "300ms-400ms"], delay),
    ("500 and 503 with a long body", ["-fault-error", "100"], error),
    ("answer that is not JSON", ["-fault-garbage", "100%"], garbage),
    ("reset half way through the answer", ["-fault-reset", "100"], reset),
    ("hang until the caller gives up", ["-fault-hang", "100"], hang),
    ("idle connection closed after the drawn time", ["-fault-idle-close", "500ms-800ms"], idle_close),
    ("core down a second in every two", ["-fault-down", "1s/2s"], down),
]

for title, flags, probe in CASES:
    sim, address = start(*flags)
    try:
        ok, detail = probe(address)
        check(title, ok, detail)
        if probe is hang:  # a held call does not hold up the others
            host, port = address.rsplit(":", 1)
            c = http.client.HTTPConnection(host, int(port), timeout=1)
            c.request("GET", "/health")
            status = c.getresponse().status
            check("health while calls hang", status == 200, f"{status}")
    finally:
        stop(sim)
    check(title + ": exit 0 on SIGTERM", sim.returncode == 0, f"status {sim.returncode}")

# The same seed draws the same faults; another seed others.
mixed = ["-fault-error", "30", "-fault-garbage", "30"]
runs = {}
for seed in ("5", "5", "6"):
    sim, address = start(*mixed, "-fault-seed", seed)
    try:
        runs.setdefault(seed, []).append([outcome(address) for _ in range(40)])
    finally:
        stop(sim)
check("same seed, same faults", runs["5"][0] == runs["5"][1], f"{runs['5'][0]} vs {runs['5'][1]}")
check("another seed, other faults", runs["5"][0] != runs["6"][0], "identical")

# Flags that make no sense stop it with status 2 and the usage text.
for flags in (["-fault-hang", "101"], ["-fault-delay", "60", "-fault-error", "50"], ["-fault-down", "3s/3s"]):
    r = subprocess.run([SIM, "-token", TOKEN, *flags], capture_output=True, text=True)
    check("refuses " + " ".join(flags), r.returncode == 2 and "Fault mode" in r.stderr, f"{r.returncode} {r.stderr[:80]}")

print(f"sim_faults: {passed} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
