"""The traffic the daemon is soaked in: mixed requests at every endpoint from
HTTP/1.1 and HTTP/2 clients that note each answer, and bulk lookups and
captive-portal reads through h2load rounds over both protocols."""
import collections
import json
import os
import random
import subprocess
import time
import urllib.parse

import h2.config
import h2.connection
import h2.events
import h2.exceptions


class Catalogue:
    """Requests for every endpoint, drawn from the simulator's data set."""

    def __init__(self, data, portal_token, rnd):
        self.token = portal_token
        self.rnd = rnd
        self.subs = [s["portal_subscription_id"] for s in data["subscriptions"]]
        self.cids = [l["circuit_id"] for l in data["lines"] if l["circuit_id"] != "lab/loopback"]
        self.tiers = data["tiers"] + ["platinum"]
        self.v4 = data["ipv4_blocks"]
        self.v6 = data["ipv6_prefixes"]
        # (weight, maker): the bulk is lookups and captive-portal reads.
        self.kinds = [
            (30, self.lookup_v4), (8, self.lookup_v6), (4, self.lookup_bad), (25, self.capport),
            (8, self.get_sub), (5, self.put_sub), (3, self.link), (3, self.unlink), (5, self.wall),
            (5, self.tier), (2, self.no_token), (1, self.too_large), (1, self.unknown), (1, self.health),
        ]
        self.total = sum(w for w, _ in self.kinds)

    def auth(self):
        return [("authorization", "Bearer " + self.token)]

    def pick(self):
        r = self.rnd.uniform(0, self.total)
        for w, make in self.kinds:
            if r < w:
                return make()
            r -= w
        return self.health()

    # Each maker returns (kind, method, target, headers, body).
    def lookup_v4(self):
        b = self.rnd.choice(self.v4)
        q = {"ip": b["public_addr"], "port": str(self.rnd.randint(b["port_first"], b["port_last"]))}
        if "until" in b:
            q["at"] = b["from"]
        return "lookup", "GET", "/v1/lookup/public-endpoint?" + urllib.parse.urlencode(q), self.auth(), b""

    def lookup_v6(self):
        p = self.rnd.choice(self.v6)
        q = {"ip": p["prefix"].split("/")[0] + "1"}
        if "until" in p:
            q["at"] = p["from"]
        return "lookup", "GET", "/v1/lookup/public-endpoint?" + urllib.parse.urlencode(q), self.auth(), b""

    def lookup_bad(self):
        q = self.rnd.choice(["ip=198.18.0.300&port=1", "ip=198.18.0.1", "ip=2001:db8::1&port=2", "ip=x&colour=red"])
        return "lookup", "GET", "/v1/lookup/public-endpoint?" + q, self.auth(), b""

    def capport(self):
        return "capport", "GET", "/capport/api", [], b""

    def get_sub(self):
        return "subscription", "GET", "/v1/subscriptions/" + self.rnd.choice(self.subs), self.auth(), b""

    def soak_sub(self):
        return f"soak-{self.rnd.randint(1, 40)}"

    def put_sub(self):
        body = {"tenant": "soak", "internet_active": self.rnd.random() < 0.8, "abuse_isolated": False}
        if self.rnd.random() < 0.1:
            body = {"tenant": "soak"}
        return ("seeding", "PUT", "/v1/subscriptions/" + self.soak_sub(), self.auth() + [("content-type", "application/json")],
                json.dumps(body).encode())

    def line_path(self):
        return f"/v1/subscriptions/{self.soak_sub()}/lines/{urllib.parse.quote(self.rnd.choice(self.cids), safe='')}"

    def link(self):
        return "seeding", "PUT", self.line_path(), self.auth(), b""

    def unlink(self):
        return "seeding", "DELETE", self.line_path(), self.auth(), b""

    def wall(self):
        sub = self.rnd.choice(self.subs + [self.soak_sub()])
        body = {"internet_active": self.rnd.random() < 0.7, "abuse_isolated": self.rnd.random() < 0.1}
        return ("wall", "PUT", f"/v1/subscriptions/{sub}/wall", self.auth() + [("content-type", "application/json")],
                json.dumps(body).encode())

    def tier(self):
        sub = self.rnd.choice(self.subs)
        cid = urllib.parse.quote(self.rnd.choice(self.cids), safe="")
        return ("tier", "PUT", f"/v1/subscriptions/{sub}/lines/{cid}/tier", self.auth(),
                json.dumps({"tier": self.rnd.choice(self.tiers)}).encode())

    def no_token(self):
        return "no_token", "GET", "/v1/subscriptions/" + self.rnd.choice(self.subs), [], b""

    def too_large(self):
        return "too_large", "PUT", "/v1/subscriptions/" + self.soak_sub(), self.auth(), b" " * 70000

    def unknown(self):
        return "unknown", "GET", "/v1/no-such-thing", self.auth(), b""

    def health(self):
        return "health", "GET", "/health", [], b""


class ReadsPastGoaway(h2.connection.H2Connection):
    """A client connection that takes the answers still due after a GOAWAY.
    The library closes the connection on any GOAWAY, and a frame that follows
    it in the same read would fail there, so the state is set back to open at
    once, frame by frame, not after the read."""

    def _receive_goaway_frame(self, frame):
        result = super()._receive_goaway_frame(frame)
        self.state_machine.state = h2.connection.ConnectionState.CLIENT_OPEN
        return result


class Record:
    __slots__ = ("kind", "proto", "method", "path", "status", "error", "t0", "t1", "sent", "fresh")

    def __init__(self, kind, proto, method, target):
        self.kind, self.proto, self.method = kind, proto, method
        self.sent = False  # the whole request went out on an established connection
        self.fresh = False  # the first request on its connection
        self.path = urllib.parse.unquote(target.split("?", 1)[0])
        self.status, self.error, self.t0, self.t1 = None, None, time.monotonic(), None


class Traffic:
    """The clients of a run and what they saw."""

    def __init__(self, soak):
        self.soak = soak
        self.stack = soak.stack
        self.records = []  # Record of every request from the python clients
        self.bulk = collections.Counter()  # h2load answers by status
        self.bulk_failed = []  # h2load rounds' failures (resets, errors)

    # ---- HTTP/1.1 client: one keep-alive connection, one request at a time

    def h1_client(self, rnd):
        cat = Catalogue(self.stack.data, self.stack.portal_token, rnd)
        sock, buf = None, b""
        while not self.soak.stop_traffic.is_set():
            kind, method, target, headers, body = cat.pick()
            rec = Record(kind, "h1", method, target)
            self.records.append(rec)
            try:
                if sock is None:
                    sock, buf = self.stack.tls("http/1.1"), b""
                    rec.fresh = True
                head = f"{method} {target} HTTP/1.1\r\nhost: 127.0.0.1\r\n"
                head += "".join(f"{k}: {v}\r\n" for k, v in headers)
                if body or method == "PUT":
                    head += f"content-length: {len(body)}\r\n"
                sock.sendall(head.encode() + b"\r\n" + body)
                rec.t0, rec.sent = time.monotonic(), True
                status, close, buf = read_h1(sock, buf)
                rec.status, rec.t1 = status, time.monotonic()
                if close:
                    sock.close()
                    sock = None
            except (OSError, ValueError) as e:
                rec.error, rec.t1 = error_text(e), time.monotonic()
                if sock:
                    sock.close()
                sock = None
                if self.soak.after_sigterm():
                    break
                time.sleep(0.05)
        if sock:
            sock.close()

    # ---- HTTP/2 client: up to four streams at a time on one connection

    def h2_client(self, rnd):
        cat = Catalogue(self.stack.data, self.stack.portal_token, rnd)
        conn = sock = None
        while not self.soak.stop_traffic.is_set():
            fresh = sock is None
            try:
                if sock is None:
                    sock = self.stack.tls("h2")
                    conn = ReadsPastGoaway(h2.config.H2Configuration(client_side=True))
                    conn.initiate_connection()
                    sock.sendall(conn.data_to_send())
            except OSError:
                sock = None
                if self.soak.after_sigterm():
                    break
                time.sleep(0.05)
                continue
            streams = {}
            for _ in range(rnd.randint(1, 4)):
                kind, method, target, headers, body = cat.pick()
                if len(body) > 60000:  # past the stream window: its own connection logic is not worth it here
                    kind, method, target, headers, body = cat.capport()
                rec = Record(kind, "h2", method, target)
                rec.fresh = fresh
                self.records.append(rec)
                sid = conn.get_next_available_stream_id()
                hdrs = [(":method", method), (":scheme", "https"), (":authority", "127.0.0.1"), (":path", target)]
                hdrs += headers
                if body or method == "PUT":
                    hdrs.append(("content-length", str(len(body))))
                conn.send_headers(sid, hdrs, end_stream=not body)
                if body:
                    conn.send_data(sid, body, end_stream=True)
                streams[sid] = rec
            try:
                sock.sendall(conn.data_to_send())
                for r in streams.values():
                    r.t0, r.sent = time.monotonic(), True
                ok = self.h2_finish(sock, conn, streams)
            except (OSError, h2.exceptions.ProtocolError) as e:
                for r in streams.values():
                    if r.status is None and r.error is None:
                        r.error, r.t1 = error_text(e), time.monotonic()
                ok = False
            if not ok:
                sock.close()
                sock = conn = None
                if self.soak.after_sigterm():
                    break
        if sock:
            sock.close()

    def h2_finish(self, sock, conn, streams):
        open_, goaway = set(streams), False
        while open_:
            data = sock.recv(65536)
            if not data:
                for sid in open_:
                    streams[sid].error, streams[sid].t1 = "closed", time.monotonic()
                return False
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.ResponseReceived):
                    streams[ev.stream_id].status = int(dict(ev.headers)[b":status"])
                elif isinstance(ev, h2.events.DataReceived):
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded):
                    streams[ev.stream_id].t1 = time.monotonic()
                    open_.discard(ev.stream_id)
                elif isinstance(ev, h2.events.StreamReset):
                    r = streams.get(ev.stream_id)
                    if r and ev.stream_id in open_:
                        r.error, r.t1 = f"rst_stream {ev.error_code}", time.monotonic()
                        open_.discard(ev.stream_id)
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    # GOAWAY: streams above last_stream_id were never taken up.
                    for sid in list(open_):
                        if sid > ev.last_stream_id:
                            streams[sid].error, streams[sid].t1 = "refused", time.monotonic()
                            streams[sid].sent = False  # never taken up: not admitted
                            open_.discard(sid)
                    if ev.error_code != 0:
                        for sid in open_:
                            streams[sid].error, streams[sid].t1 = f"goaway {ev.error_code}", time.monotonic()
                        return False
                    # The streams below last_stream_id still get their
                    # answers: keep reading them, and open no new ones.
                    goaway = True
            out = conn.data_to_send()
            if out:
                sock.sendall(out)
        return not goaway

    # ---- bulk: h2load rounds over HTTP/2 and HTTP/1.1, each request's status logged

    def bulk_driver(self):
        # Each protocol sizes its rounds from its own last round: pipelined
        # HTTP/1.1 stalls behind every slow core answer, so it runs far slower
        # than HTTP/2 against the failing core, and a round sized from an
        # HTTP/2 round could outlast the traffic and be cut by the shutdown.
        uris, size, h1 = self.bulk_uris(), {False: 1500, True: 1500}, False
        i = 0
        while not self.soak.stop_extra.is_set():
            n = size[h1]
            logf = os.path.join(self.stack.work, f"h2load-{i}.log")
            args = ["h2load", "-n", str(n), "-c", "4", "-m", "4", "-t", "1", "--log-file", logf,
                    "-H", "authorization: Bearer " + self.stack.portal_token]
            if h1:
                args += ["--h1"]
            t = time.monotonic()
            p = self.stack.spawn(args + uris, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            out, _ = p.communicate()
            took = time.monotonic() - t
            statuses = collections.Counter()
            with open(logf) as f:
                for line in f:
                    cols = line.split("\t")
                    if len(cols) >= 2 and int(cols[1]) > 0:
                        statuses[int(cols[1])] += 1
            with self.soak.lock:
                self.bulk.update(statuses)
            summary = next((l for l in out.splitlines() if l.startswith("requests:")), "")
            # "requests: N total, N started, N done, N succeeded, N failed, N errored, N timeout"
            words = summary.replace(",", "").split()
            counts = {words[k + 1]: int(words[k]) for k in range(1, len(words) - 1, 2)} if words else {}
            lost = n - sum(statuses.values())
            if lost or counts.get("errored", 0) or p.returncode != 0:
                self.bulk_failed.append(f"{'h1' if h1 else 'h2'} round {i}: {lost} of {n} without an answer; {summary}")
            # About 8 s a round, whatever the machine's speed; at most four
            # times the last round, since a fast round may have met the core
            # in a good spell.
            size[h1] = max(200, min(20000, 4 * n, int(n * 8 / max(took, 0.5))))
            h1, i = not h1, i + 1

    def bulk_uris(self):
        cat = Catalogue(self.stack.data, self.stack.portal_token, random.Random(1))
        base = f"https://127.0.0.1:{self.stack.port}"
        return [base + "/capport/api"] * 4 + [base + cat.lookup_v4()[2] for _ in range(4)]


def error_text(e):
    """The exception's type, and its message where that names the fault
    without naming the request (so that like failures count together)."""
    if isinstance(e, (ConnectionAbortedError, h2.exceptions.ProtocolError)) and str(e):
        return f"{type(e).__name__} ({e})"
    return type(e).__name__


def read_h1(sock, buf):
    """One HTTP/1.1 answer: (status, connection closes, bytes left over)."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionAbortedError("closed before the answer" if not buf else "closed in the answer")
        buf += chunk
    head, buf = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    fields = {}
    for l in lines[1:]:
        k, _, v = l.partition(":")
        fields[k.strip().lower()] = v.strip().lower()
    if fields.get("transfer-encoding") == "chunked":
        while True:
            while b"\r\n" not in buf:
                chunk = sock.recv(65536)
                if not chunk:
                    raise ConnectionAbortedError("closed in the answer")
                buf += chunk
            size_line, rest = buf.split(b"\r\n", 1)
            size = int(size_line.split(b";")[0], 16)
            while len(rest) < size + 2:
                chunk = sock.recv(65536)
                if not chunk:
                    raise ConnectionAbortedError("closed in the answer")
                rest += chunk
            buf = rest[size + 2:]
            if size == 0:
                break
    else:
        n = int(fields.get("content-length", "0"))
        while len(buf) < n:
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionAbortedError("closed in the answer")
            buf += chunk
        buf = buf[n:]
    return status, fields.get("connection") == "close", buf
