"""Soak: ostreld in front of a core simulator that misbehaves, under mixed
traffic at every endpoint over HTTP/1.1 and HTTP/2 and a trickle of hostile
clients, watched every second, then stopped with SIGTERM while traffic flows.

  scripts/soak [--minutes N | --seconds S] [--build release|asan] [--seed N] [--keep]

The parts: stack (the simulator, the daemon and their files), traffic (the
mixed clients and the h2load rounds), hostile (clients that misbehave),
sampler (the daemon's memory, descriptors, threads and connections each
second), checks (one function per check, and the report), run (the order of
it all).

Checks, printed as a report whose last line is "N passed, M failed" (exit
status 1 when any failed):
  - the daemon never died;
  - every answer's status is one the API documents (200 400 401 404 409 413 502);
  - no connection reset or dropped stream on a request the daemon admitted;
  - every answered request has exactly one audit line with the same status,
    and no audit line reports an answer that a waiting client never got;
  - clients that leave mid-request still leave one audit line each;
  - hostile clients (slow headers, HTTP/2 streams left open, chunked bodies
    whose chunk-size line never ends) are let go within the daemon's time-outs;
  - resident memory and open descriptors stay within a band after warm-up,
    without upward drift;
  - after SIGTERM every request in flight is answered or cut at the 5 s
    deadline, and the exit status is 0 (under ASan: no leak at exit).

Everything runs on 127.0.0.1; files go to a temporary folder, removed at the
end unless --keep. Needs what scripts/setup installs (openssl, h2load from
nghttp2-client, python3-h2); builds the two programs when they are missing.
"""
import os

DOCUMENTED = {200, 400, 401, 404, 409, 413, 502}
# Narrower sets where the request decides the answer's family.
DOCUMENTED_FOR = {
    "health": {200},
    "capport": {200},  # the captive-portal endpoint never refuses
    "lookup": {200, 400, 404, 502},
    "no_token": {401},
    "too_large": {413},
    "unknown": {404},
}
REQUEST_TIMEOUT = 1.0  # the daemon's request_timeout: some core delays pass it
SHUTDOWN_DEADLINE = 5.0
HOSTILE_PREFIX = "/v1/subscriptions/hostile-"
SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def log(msg):
    print(f"soak: {msg}", flush=True)
