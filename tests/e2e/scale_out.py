#!/usr/bin/env python3
"""Three ostreld replicas behind HAProxy, the way operators scale out.

HAProxy (TCP mode, round robin) forwards devices' connections with a PROXY v2
header, from one loopback source that the replicas trust, and checks each
replica's /health over TLS. The core simulator holds lines that own distinct
loopback addresses and port ranges (two lines share each address, on
different ports); devices connect to HAProxy from those addresses and ports.

Checks:
- every captive-portal answer is about the device's own line (walled lines
  and lines that are not, mixed), through every replica; no replica logs a
  lookup that found no line;
- a provisioning lookup through the balancer answers;
- with the shared ticket-key file, a session made through one replica resumes
  on another (TLS 1.2 and 1.3);
- a rolling restart (SIGTERM one replica, start it again, the next) under
  steady load loses no request;
- the direct path: a connection from an untrusted address that sends a PROXY
  header gets no answer, and one from the trusted address without a header
  is closed before TLS.

Needs OSTREL_BIN_DIR; exits 77 (skipped) without haproxy or openssl.
"""
import json
import os
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

BIN = os.environ.get("OSTREL_BIN_DIR", "")
DAEMON = os.path.join(BIN, "cmd/ostreld/ostreld")
SIM = os.path.join(BIN, "tools/core-sim/ostreld-core-sim")
PORTAL_TOKEN = "scale-portal"
CORE_TOKEN = "scale-core"

# Loopback addresses of this test's own.
FRONT = "127.77.0.1"      # HAProxy's frontend
LB_SOURCE = "127.77.0.2"  # HAProxy's backend connections and checks
REPLICA_HOSTS = ["127.77.0.10", "127.77.0.11", "127.77.0.12"]
DEVICE_HOSTS = [f"127.77.1.{i}" for i in range(1, 7)]
PORT_RANGES = [(30000, 34999), (35000, 39999)]

failures = []


def check(title, ok, detail=""):
    if ok:
        print(f"ok    {title}")
    else:
        failures.append(f"{title}: {detail}")
        print(f"FAIL  {title}: {detail}")


def free_port(host):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_for(pred, timeout, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


class Line:
    def __init__(self, index, host, ports):
        self.circuit = f"scale-{index:02d}"
        self.host = host
        self.first, self.last = ports
        self.walled = index % 2 == 0
        # A distinct end time for each walled line: the answer names its line.
        self.until = f"2031-{index % 12 + 1:02d}-{index + 1:02d}T0{index % 10}:00:00Z" if self.walled else None
        self.next = self.first
        self.lock = threading.Lock()

    def source(self):
        """The next source port of the line's own range."""
        with self.lock:
            p = self.next
            self.next = self.first if p >= self.last else p + 1
            return p

    def expected(self):
        if self.walled:
            return {"captive": True, "expire-date": self.until}
        return {"captive": False, "expire-date": None}


def make_lines():
    lines = []
    for h in DEVICE_HOSTS:
        for r in PORT_RANGES:
            lines.append(Line(len(lines), h, r))
    return lines


def data_set(lines):
    subs, ls, blocks = [], [], []
    for i, l in enumerate(lines):
        subs.append({"id": i + 1, "portal_subscription_id": f"SCALE-{i + 1}", "tenant": "scale",
                     "internet_active": not l.walled, "abuse_isolated": False})
        line = {"circuit_id": l.circuit, "subscription_id": i + 1, "tier": "basic",
                "walled_state": "no_service" if l.walled else "none"}
        if l.until:
            line["walled_until"] = l.until
        ls.append(line)
        blocks.append({"circuit_id": l.circuit, "from": "2026-01-01T00:00:00Z", "inside_addr": f"100.64.7.{i + 1}",
                       "public_addr": l.host, "port_first": l.first, "port_last": l.last})
    return {"tiers": ["basic"], "subscriptions": subs, "lines": ls, "ipv4_blocks": blocks}


class Replica:
    def __init__(self, name, host, work, core_addr):
        self.name = name
        self.host = host
        self.port = free_port(host)
        self.work = work
        self.starts = 0
        self.proc = None
        self.metrics = None
        self.config = os.path.join(work, f"{name}.yaml")
        with open(self.config, "w") as f:
            f.write(f"""listen_addr: {host}:{self.port}
tls_cert: {work}/cert.pem
tls_key: {work}/key.pem
portal_token: {PORTAL_TOKEN}
core_url: http://{core_addr}
core_token: {CORE_TOKEN}
request_timeout: 5s
capport_enabled: true
capport_portal_url: https://portal.example/
metrics_listen: {host}:0
proxy_protocol_from:
  - {LB_SOURCE}
tls_session_ticket_keys: {work}/tickets.key
""")

    def log(self, kind="out"):
        return os.path.join(self.work, f"{self.name}-{self.starts}.{kind}")

    def start(self):
        self.starts += 1
        out = open(self.log("out"), "w")
        err = open(self.log("err"), "w")
        self.proc = subprocess.Popen([DAEMON, "-config", self.config], stdout=out, stderr=err)
        out.close()
        err.close()

        def listening():
            text = self.stdout()
            m = re.search(r'"msg":"metrics listening","addr":"([^"]+)"', text)
            return m.group(1) if '"msg":"ostreld listening"' in text and m else None

        self.metrics = wait_for(listening, 10)
        if not self.metrics:
            raise RuntimeError(f"{self.name} did not start: {self.stdout()} {open(self.log('err')).read()}")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                return self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                return self.proc.wait()
        return self.proc.returncode if self.proc else None

    def stdout(self):
        with open(self.log("out")) as f:
            return f.read()

    def stderr(self):
        with open(self.log("err")) as f:
            return f.read()

    def capport_answers(self):
        return self.stdout().count('"path":"/capport/api"')

    def scrape(self):
        host, port = self.metrics.rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=5) as s:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n")
            return read_all(s).decode()

    def sample(self, series):
        for line in self.scrape().splitlines():
            if line.startswith(series + " "):
                return float(line.split(" ")[1])
        return None


def read_all(s):
    out = b""
    while True:
        try:
            b = s.recv(65536)
        except (ssl.SSLError, ConnectionResetError):
            break
        if not b:
            break
        out += b
    return out


class Answer:
    def __init__(self, status=0, body=b"", reused=False, session=None):
        self.status = status
        self.body = body
        self.reused = reused
        self.session = session

    def json(self):
        return json.loads(self.body)


def https_get(ctx, source, dest, path, session=None, headers=(), prefix=b""):
    """One request on a fresh connection from source (host, port) to dest."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    raw.settimeout(10)
    try:
        raw.bind(source)
        raw.connect(dest)
        if prefix:
            raw.sendall(prefix)
        s = ctx.wrap_socket(raw, session=session)
    except BaseException:
        raw.close()
        raise
    with s:
        req = f"GET {path} HTTP/1.1\r\nHost: ostreld\r\nConnection: close\r\n"
        for h in headers:
            req += h + "\r\n"
        s.sendall((req + "\r\n").encode())
        data = read_all(s)
        head, _, body = data.partition(b"\r\n\r\n")
        m = re.match(rb"HTTP/1\.1 (\d{3})", head)
        return Answer(int(m.group(1)) if m else 0, body, s.session_reused, s.session)


def client_context(max_version=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if max_version:
        ctx.maximum_version = max_version
    return ctx


def summary(a):
    j = a.json()
    return {"captive": j.get("captive"), "expire-date": j.get("expire-date")}


def capport(ctx, line, session=None):
    return https_get(ctx, (line.host, line.source()), (FRONT, FRONT_PORT[0]), "/capport/api", session)


FRONT_PORT = [0]


def haproxy_config(work, replicas):
    servers = "\n".join(
        f"    server {r.name} {r.host}:{r.port} source {LB_SOURCE} send-proxy-v2 check check-ssl verify none "
        f"check-send-proxy" for r in replicas)
    return f"""global
    maxconn 4000
    stats socket {work}/haproxy.sock mode 600 level admin

defaults
    mode tcp
    timeout connect 2s
    timeout client 30s
    timeout server 30s
    timeout check 2s
    retries 3
    option redispatch 1

frontend devices
    bind {FRONT}:{FRONT_PORT[0]}
    default_backend replicas

backend replicas
    balance roundrobin
    option httpchk
    http-check send meth GET uri /health ver HTTP/1.1 hdr Host ostreld
    http-check expect status 200
    default-server inter 250ms fastinter 100ms downinter 250ms rise 1 fall 1
{servers}
"""


def haproxy_states(work, column="status"):
    """{server name: a column of "show stat"} from HAProxy's runtime API."""
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(2)
            s.connect(os.path.join(work, "haproxy.sock"))
            s.sendall(b"show stat\n")
            text = read_all(s).decode()
    except OSError:
        return {}
    rows = [r.split(",") for r in text.splitlines() if r]
    if not rows or not rows[0][0].startswith("# "):
        return {}
    head = [rows[0][0][2:]] + rows[0][1:]
    col = head.index(column)
    return {r[1]: r[col] for r in rows[1:] if r[0] == "replicas"}


def which_replica(replicas, before):
    """The replica whose count of capport answers rose since before."""
    def moved():
        now = [r.capport_answers() for r in replicas]
        changed = [i for i in range(len(replicas)) if now[i] > before[i]]
        return changed if changed else None

    changed = wait_for(moved, 3, 0.01)
    return changed[0] if changed and len(changed) == 1 else None


def check_answers(ctx, lines, replicas):
    """Every device's answers, one request at a time, each traced to the
    replica that served it. Three requests in a row from each device: round
    robin sends them to three different replicas."""
    right = total = 0
    seen = set()  # (circuit, replica index)
    wrong = []
    for l in lines:
        for _ in range(3):
            before = [r.capport_answers() for r in replicas]
            a = capport(ctx, l)
            total += 1
            got = summary(a) if a.status == 200 else {"status": a.status}
            if got == l.expected():
                right += 1
            else:
                wrong.append((l.circuit, got, l.expected()))
            idx = which_replica(replicas, before)
            if idx is not None:
                seen.add((l.circuit, idx))
    check(f"captive-portal answers about the device's own line: {right}/{total}", right == total and total == 36,
          str(wrong[:3]))
    missing = [(l.circuit, r.name) for l in lines for i, r in enumerate(replicas) if (l.circuit, i) not in seen]
    check("every device was answered by every replica", not missing, str(missing[:6]))
    no_line = sum(r.stdout().count("capport: no line for source") for r in replicas)
    check("no replica looked up a source that owns no line", no_line == 0, f"{no_line} lookups")


def check_lookup(ctx, lines):
    l = lines[3]
    a = https_get(ctx, (l.host, 0), (FRONT, FRONT_PORT[0]),
                  f"/v1/lookup/public-endpoint?ip={l.host}&port={l.first + 7}",
                  headers=[f"Authorization: Bearer {PORTAL_TOKEN}"])
    check("a lookup through the balancer answers", a.status == 200 and a.json().get("circuit_id") == l.circuit,
          f"{a.status} {a.body[:200]!r}")


def check_resumption(lines, replicas):
    """A session made through one replica, presented again: round robin takes
    it to the next replica, which must resume it. TLS 1.2 and 1.3."""
    attempts = resumed = elsewhere = 0
    for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
        vctx = client_context(version)
        for l in lines[:6]:
            before = [r.capport_answers() for r in replicas]
            first = capport(vctx, l)
            made = which_replica(replicas, before)
            before = [r.capport_answers() for r in replicas]
            again = capport(vctx, l, session=first.session)
            used = which_replica(replicas, before)
            attempts += 1
            if made is not None and used is not None and made != used:
                elsewhere += 1
                resumed += again.reused and summary(again) == l.expected()
    rate = resumed / attempts if attempts else 0
    check(f"sessions resumed on another replica: {resumed}/{attempts} ({rate:.0%}; "
          f"{elsewhere} landed on another replica)", resumed == attempts and elsewhere == attempts)


def check_direct(ctx, lines, replica):
    """Straight to a replica, past the balancer."""
    target = lines[0]  # walled: an answer about it would be captive
    spoof_v2 = (b"\r\n\r\n\x00\r\nQUIT\n\x21\x11\x00\x0c" + socket.inet_aton(target.host) +
                socket.inet_aton(replica.host) + struct.pack("!HH", target.first, replica.port))
    spoof_v1 = f"PROXY TCP4 {target.host} {replica.host} {target.first} {replica.port}\r\n".encode()
    dest = (replica.host, replica.port)
    for name, prefix in (("v1", spoof_v1), ("v2", spoof_v2)):
        try:
            a = https_get(ctx, (DEVICE_HOSTS[5], 0), dest, "/capport/api", prefix=prefix)
            outcome = f"answered {a.status} {a.body[:100]!r}"
        except (ssl.SSLError, OSError) as e:
            outcome = f"no answer ({type(e).__name__})"
        check(f"an untrusted peer sending a PROXY {name} header gets no answer", outcome.startswith("no answer"),
              outcome)
    # Served as before without a header: about its own address and port.
    own = next(l for l in lines if l.host == DEVICE_HOSTS[5] and l.walled)
    a = https_get(ctx, (own.host, own.source()), dest, "/capport/api")
    check("an untrusted peer without a header is answered about its own line",
          a.status == 200 and summary(a) == own.expected(), f"{a.status} {a.body[:100]!r}")
    series = 'ostreld_proxy_header_failures_total{reason="missing"}'
    before = replica.sample(series)
    try:
        https_get(ctx, (LB_SOURCE, 0), dest, "/capport/api")
        outcome = "answered"
    except (ssl.SSLError, OSError) as e:
        outcome = f"closed ({type(e).__name__})"
    after = wait_for(lambda: (lambda v: v if v and v > before else None)(replica.sample(series)), 2)
    check("the trusted address without a header is closed before TLS and counted",
          outcome.startswith("closed") and after == before + 1, f"{outcome}, missing {before} -> {after}")
    err = replica.stderr()
    check("the replica's diagnostics name the TCP peers, not the header's address",
          f"TLS handshake error from {DEVICE_HOSTS[5]}:" in err and f"from {target.host}:" not in err and
          f"PROXY header error from {LB_SOURCE}:" in err, err[-400:])


def check_rolling_restart(work, lines, replicas):
    """SIGTERM one replica, start it again, wait until HAProxy has it back,
    the next; four clients ask all along, each answer checked."""
    stop_load = threading.Event()
    stats = {"ok": 0, "lost": 0, "wrong": 0}
    errors = []
    stats_lock = threading.Lock()

    def load(k):
        lctx = client_context()
        n = k
        while not stop_load.is_set():
            l = lines[n % len(lines)]
            n += 3
            try:
                a = capport(lctx, l)
                key = "ok" if a.status == 200 and summary(a) == l.expected() else "wrong"
                if key == "wrong":
                    errors.append(f"{l.circuit}: {a.status} {a.body[:80]!r}")
            except (ssl.SSLError, OSError) as e:
                key = "lost"
                errors.append(f"{l.circuit}: {type(e).__name__}: {e}")
            with stats_lock:
                stats[key] += 1

    workers = [threading.Thread(target=load, args=(k,)) for k in range(4)]
    for w in workers:
        w.start()
    time.sleep(1)
    restarts = []
    for r in replicas:
        t0 = time.monotonic()
        code = r.stop()
        r.start()
        # Back in rotation: HAProxy's checks reach the new process and call it UP.
        up = wait_for(lambda: '"path":"/health"' in r.stdout() and haproxy_states(work).get(r.name) == "UP", 15)
        restarts.append((r.name, code, up, round(time.monotonic() - t0, 1)))
        time.sleep(1)
    time.sleep(1)
    stop_load.set()
    for w in workers:
        w.join()
    check("each replica stopped with status 0 and came back UP (" +
          ", ".join(f"{n} in {t}s" for n, _, _, t in restarts) + ")",
          all(c == 0 and up for _, c, up, _ in restarts), str(restarts))
    # Connections that found a replica gone between its stop and its new
    # start, which HAProxy then sent to another one.
    moved = int(haproxy_states(work, "wredis").get("BACKEND") or 0)
    check(f"rolling restart under load: {stats['ok']} answered, {stats['lost']} lost, {stats['wrong']} wrong "
          f"({moved} connections redispatched by HAProxy)",
          stats["lost"] == 0 and stats["wrong"] == 0 and stats["ok"] > 100, str(errors[:5]))


def main():
    if not shutil.which("haproxy") or not shutil.which("openssl"):
        print("haproxy or openssl missing: skipped")
        return 77
    work = tempfile.mkdtemp(prefix="ostrel-scale-")
    procs = []
    replicas = []
    try:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-days", "2", "-subj", "/CN=ostreld", "-keyout", f"{work}/key.pem",
                        "-out", f"{work}/cert.pem"], check=True, capture_output=True)
        with open(f"{work}/tickets.key", "wb") as f:
            f.write(os.urandom(80) + os.urandom(80))
        os.chmod(f"{work}/tickets.key", 0o600)

        lines = make_lines()
        with open(f"{work}/data.json", "w") as f:
            json.dump(data_set(lines), f)
        sim = subprocess.Popen([SIM, "-listen", "127.0.0.1:0", "-token", CORE_TOKEN, "-data", f"{work}/data.json",
                                "-threads", "2"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        procs.append(sim)
        core_addr = json.loads(sim.stdout.readline())["addr"]

        replicas = [Replica(f"r{i + 1}", h, work, core_addr) for i, h in enumerate(REPLICA_HOSTS)]
        for r in replicas:
            r.start()

        FRONT_PORT[0] = free_port(FRONT)
        with open(f"{work}/haproxy.cfg", "w") as f:
            f.write(haproxy_config(work, replicas))
        procs.append(subprocess.Popen(["haproxy", "-db", "-f", f"{work}/haproxy.cfg"], stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT))

        def replica_states():
            return {k: v for k, v in haproxy_states(work).items() if k != "BACKEND"}

        all_up = wait_for(lambda: (lambda s: len(s) == 3 and all(v == "UP" for v in s.values()))(
            replica_states()), 15)
        check("HAProxy sees three replicas UP over TLS health checks", all_up, str(replica_states()))
        if not all_up:
            return 1

        ctx = client_context()
        check_answers(ctx, lines, replicas)
        check_lookup(ctx, lines)
        check_resumption(lines, replicas)
        check_direct(ctx, lines, replicas[0])
        check_rolling_restart(work, lines, replicas)

        # What the replicas counted.
        sums = {}
        for series in ('ostreld_connection_sources_total{source="proxy_v2"}',
                       'ostreld_connection_sources_total{source="local"}',
                       'ostreld_tls_handshakes_total{kind="resumed"}'):
            sums[series] = sum(r.sample(series) or 0 for r in replicas)
        check("after the restart the replicas count PROXY v2 connections, LOCAL checks and resumptions",
              all(v > 0 for v in sums.values()), str(sums))
        return 1 if failures else 0
    finally:
        for r in replicas:
            r.stop()
        for p in procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
        if failures:
            print(f"logs kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    code = main()
    if failures:
        print(f"{len(failures)} failed")
    sys.exit(code)
