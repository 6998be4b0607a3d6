#!/usr/bin/env python3
"""ostreld-core-sim under connection churn: callers that send a whole request
and go away before the simulator takes the connection (as a gateway does when
its call times out while the simulator is behind), and callers that connect and
leave without a word. The simulator keeps serving and exits 0 on SIGTERM.
Needs OSTREL_BIN_DIR."""
import json
import os
import socket
import subprocess
import sys
import threading
import time
import urllib.request

SIM = os.path.join(os.environ["OSTREL_BIN_DIR"], "tools/core-sim/ostreld-core-sim")
TOKEN = "secret"
REQUEST = (b"GET /v0/lines/L0000003/status HTTP/1.1\r\nHost: core\r\n"
           b"Authorization: Bearer " + TOKEN.encode() + b"\r\n\r\n")


def main():
    # Two threads, so that each takes many connections in a row.
    p = subprocess.Popen([SIM, "-listen", "127.0.0.1:0", "-token", TOKEN, "-synthetic", "20", "-threads", "2"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        addr = json.loads(p.stdout.readline())["addr"]
    except (ValueError, KeyError):
        p.kill()
        print("FAIL  simulator did not start: " + p.stderr.read())
        return 1
    host, port = addr.rsplit(":", 1)
    failures = []

    # Bursts opened faster than the simulator accepts them: by the time it
    # takes one, the request and the end of input are both waiting. Several
    # callers at once, so that what one connection leaves behind is soon
    # taken by another.
    def caller(rounds):
        for _ in range(rounds):
            socks = []
            for i in range(25):
                try:
                    s = socket.create_connection((host, int(port)), timeout=5)
                    if i % 3 != 0:
                        s.sendall(REQUEST)
                    s.shutdown(socket.SHUT_WR)
                    socks.append(s)
                except OSError:
                    break  # the simulator is gone; seen below
            for s in socks:
                s.close()
            if p.poll() is not None:
                return

    callers = [threading.Thread(target=caller, args=(40,)) for _ in range(8)]
    for t in callers:
        t.start()
    for t in callers:
        t.join()
    if p.poll() is not None:
        failures.append(f"simulator ended with status {p.returncode} during the churn")

    if not failures:
        time.sleep(0.3)
        try:
            with urllib.request.urlopen(f"http://{addr}/health", timeout=5) as r:
                if r.status != 200:
                    failures.append(f"/health answered {r.status}")
        except OSError as e:
            failures.append(f"/health after the churn: {e}")

    if p.poll() is None:
        p.terminate()
        try:
            rc = p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            rc = "none (killed)"
        if rc != 0 and not failures:
            failures.append(f"exit status {rc} on SIGTERM")
    err = p.stderr.read()
    for f in failures:
        print("FAIL  " + f)
    if failures and err:
        print(err[-4000:])
    print(f"{'FAILED' if failures else 'ok'}: connection churn")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
