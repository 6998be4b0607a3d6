#!/usr/bin/env python3
"""Checks docs/openapi.yaml against the daemon.

1. The document's operations are exactly the routes the handler tree registers
   (read from internal/api), with the bearer scheme on /v1 and none elsewhere.
2. Every example answer validates against its schema, lists object keys in
   ascending byte order as the daemon writes them, and the refusal examples of
   each operation are exactly the refusals that endpoint can give.
3. The built daemon, started with an unreachable core, answers the requests
   below byte for byte as the document's examples say.
4. In front of the core simulator with its sample data, the daemon's answers
   with the core's own objects in them validate against the document, and the
   examples show the members that the core really sends.

Needs OSTREL_SOURCE_DIR and OSTREL_BIN_DIR; exits 77 (skipped) without
python3-yaml or python3-jsonschema.
"""
import datetime
import ipaddress
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

try:
    import jsonschema
    import yaml
except ImportError as e:  # pragma: no cover
    print(f"skipped: {e}")
    sys.exit(77)

SRC = os.environ["OSTREL_SOURCE_DIR"]
BIN = os.environ["OSTREL_BIN_DIR"]
failures = []


def fail(msg):
    failures.append(msg)
    print("FAIL", msg)


with open(os.path.join(SRC, "docs/openapi.yaml")) as f:
    DOC = yaml.safe_load(f)


def deref(node):
    """The node with every local $ref replaced by its target."""
    if isinstance(node, dict):
        if "$ref" in node:
            target = DOC
            for part in node["$ref"].lstrip("#/").split("/"):
                target = target[part]
            return deref(target)
        return {k: deref(v) for k, v in node.items()}
    if isinstance(node, list):
        return [deref(v) for v in node]
    return node


METHODS = ("get", "put", "post", "delete", "patch", "head", "options", "trace")
OPS = {}
for path, item in DOC["paths"].items():
    for m in METHODS:
        if m in item:
            OPS[(m.upper(), path)] = deref(item[m])

if not str(DOC.get("openapi", "")).startswith("3.1."):
    fail(f"openapi version {DOC.get('openapi')!r}, want 3.1.x")

# 1. Routes registered in the source: the root router's own, and the /v1
# sub-router's under its mount prefix.
api = os.path.join(SRC, "internal/api")
routes = set()
mounts = set()
# The portal routes register through routeV1, under the prefix kV1Prefix.
prefix = re.search(r'kV1Prefix\s*=\s*"([^"]+)"', open(os.path.join(api, "server.h")).read())
v1 = prefix.group(1) if prefix else None
for name in sorted(os.listdir(api)):
    if not name.endswith(".cpp"):
        continue
    text = open(os.path.join(api, name)).read()
    for owner, method, pattern in re.findall(r'([\w>\-]+)\.handle\(\s*"(\w+)",\s*"([^"]+)"', text):
        routes.add((method, pattern if owner.endswith("root") else "/v1" + pattern))
    for method, pattern in re.findall(r'routeV1\(\s*\w+,\s*"(\w+)",\s*"([^"]+)"', text):
        routes.add((method, f"{v1}{pattern}"))
    mounts.update(re.findall(r'root\.mount\(\s*"([^"]+)"', text))
    if re.search(r'root\.mount\(\s*kV1Prefix\b', text):
        mounts.add(v1)
if mounts != {"/v1"}:
    fail(f"the sub-router is mounted at {mounts}, the check assumes /v1")
if len(routes) < 9:
    fail(f"only {len(routes)} routes found in internal/api: {sorted(routes)}")
for r in sorted(routes - set(OPS)):
    fail(f"registered route not in the document: {r}")
for r in sorted(set(OPS) - routes):
    fail(f"documented operation that no route registers: {r}")

scheme = DOC["components"]["securitySchemes"]["portalToken"]
if scheme.get("type") != "http" or scheme.get("scheme") != "bearer":
    fail(f"portalToken is not the http bearer scheme: {scheme}")
for (method, path), op in OPS.items():
    want = [{"portalToken": []}] if path.startswith("/v1/") else []
    got = op.get("security", DOC.get("security"))
    if got != want:
        fail(f"{method} {path}: security {got}, want {want}")


def operation_id(method, path):
    """The id by the document's scheme: the method, then each fixed path
    segment in camel case, a collection segment before a parameter singular
    (PUT /v1/subscriptions/{subID}/lines/{cid} is putSubscriptionLine)."""
    segs = [x for x in path.split("/") if x and x != "v1"]
    words = []
    for i, seg in enumerate(segs):
        if seg.startswith("{"):
            continue
        if i + 1 < len(segs) and segs[i + 1].startswith("{") and seg.endswith("s"):
            seg = seg[:-1]
        words += seg.split("-")
    return method.lower() + "".join(w.capitalize() for w in words)


for (method, path), op in OPS.items():
    if op.get("operationId") != operation_id(method, path):
        fail(f"{method} {path}: operationId {op.get('operationId')!r}, want {operation_id(method, path)!r}")

# 2. The refusals each endpoint can give, by status.
UNAUTH = {401: {"unauthorized"}}
COMMON = {413: {"request body too large"}}
CORE = {404: {"unknown subscription or line"}, 502: {"core unavailable"}}
UNKNOWN_PARAM = "unknown query parameter: "
REFUSALS = {
    ("GET", "/health"): {**COMMON},
    ("GET", "/capport/api"): {**COMMON, 404: {"not found"}},
    ("PUT", "/v1/subscriptions/{subID}"): {
        **COMMON, **UNAUTH, **CORE,
        400: {"invalid request body", "tenant, internet_active, abuse_isolated required", "invalid subscription id"}},
    ("GET", "/v1/subscriptions/{subID}"): {**COMMON, **UNAUTH, **CORE},
    ("PUT", "/v1/subscriptions/{subID}/lines/{cid}"): {**COMMON, **UNAUTH, **CORE, 400: {"link takes no body"}},
    ("DELETE", "/v1/subscriptions/{subID}/lines/{cid}"): {
        **COMMON, **UNAUTH, **CORE, 409: {"line not linked to this subscription"}},
    ("PUT", "/v1/subscriptions/{subID}/wall"): {
        **COMMON, **UNAUTH, **CORE,
        400: {"invalid request body", "internet_active and abuse_isolated required"}},
    ("PUT", "/v1/subscriptions/{subID}/lines/{cid}/tier"): {
        **COMMON, **UNAUTH, **CORE, 400: {"invalid request body", "tier required", "unknown tier"}},
    ("GET", "/v1/lookup/public-endpoint"): {
        **COMMON, **UNAUTH, 404: {"no subscriber"}, 502: {"core unavailable"},
        400: {UNKNOWN_PARAM, "bad ip", "bad port", "port required for IPv4", "port not applicable to IPv6",
              "bad at (RFC3339)"}},
}


def keys_sorted(v, where):
    if isinstance(v, dict):
        keys = list(v)
        if keys != sorted(keys, key=lambda k: k.encode()):
            fail(f"{where}: keys not in byte order: {keys}")
        for k, x in v.items():
            keys_sorted(x, f"{where}.{k}")
    elif isinstance(v, list):
        for i, x in enumerate(v):
            keys_sorted(x, f"{where}[{i}]")


for key, op in OPS.items():
    where = f"{key[0]} {key[1]}"
    statuses = {int(s) for s in op["responses"]}
    if {s for s in statuses if s < 400} != {200}:
        fail(f"{where}: success statuses {sorted(statuses)}, want 200 alone")
    documented = {}
    for status, resp in op["responses"].items():
        content = resp.get("content", {})
        if not content:
            fail(f"{where} {status}: no content")
        for media, body in content.items():
            want_media = "application/captive+json" if key[1] == "/capport/api" and status == "200" else "application/json"
            if media != want_media:
                fail(f"{where} {status}: media type {media}, want {want_media}")
            examples = body.get("examples", {})
            if not examples:
                fail(f"{where} {status}: no examples")
            validator = jsonschema.Draft202012Validator(body["schema"], format_checker=jsonschema.FormatChecker())
            for name, ex in examples.items():
                value = ex["value"]
                for err in validator.iter_errors(value):
                    fail(f"{where} {status} example {name}: {err.message}")
                keys_sorted(value, f"{where} {status} example {name}")
                if int(status) >= 400:
                    msg = value.get("error", "")
                    documented.setdefault(int(status), set()).add(
                        UNKNOWN_PARAM if msg.startswith(UNKNOWN_PARAM) else msg)
    if documented != REFUSALS[key]:
        fail(f"{where}: refusal examples {documented}, want {REFUSALS[key]}")

# 3. The daemon's own answers, against an unreachable core.
work = tempfile.mkdtemp(prefix="ostreld-openapi-")
subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-days", "2", "-subj", "/CN=localhost", "-keyout", f"{work}/key.pem", "-out", f"{work}/cert.pem"],
               check=True, capture_output=True)
started = []


def start(name, argv, ready):
    """Starts a program with its output in a file and waits (10 s at most)
    for its start-up line; returns the port from the line's "addr"."""
    out = open(f"{work}/{name}.log", "w+")
    proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.DEVNULL)
    started.append(proc)
    for _ in range(400):
        out.seek(0)
        for line in out.read().splitlines():
            m = re.search(r'"addr":"127\.0\.0\.1:(\d+)"', line)
            if m and f'"msg":"{ready}"' in line:
                return int(m.group(1))
        if proc.poll() is not None:
            break
        time.sleep(0.025)
    fail(f"{name} did not start")
    return None


def start_daemon(name, core_url, capport):
    with open(f"{work}/{name}.yaml", "w") as f:
        f.write(f"""listen_addr: 127.0.0.1:0
tls_cert: {work}/cert.pem
tls_key: {work}/key.pem
portal_token: tok
core_url: {core_url}
core_token: c
request_timeout: 2s
capport_enabled: {"true" if capport else "false"}
capport_portal_url: https://portal.example.net/
capport_venue_url: https://venue.example.net/
""")
    return start(name, [os.path.join(BIN, "cmd/ostreld/ostreld"), "-config", f"{work}/{name}.yaml"],
                 "ostreld listening")


AUTH = {"Authorization": "Bearer tok"}
LOOKUP = "/v1/lookup/public-endpoint"
SUB = "/v1/subscriptions/{subID}"
LINE = "/v1/subscriptions/{subID}/lines/{cid}"
PORT = next(p["schema"] for p in OPS[("GET", LOOKUP)]["parameters"] if p["name"] == "port")

# (method, target, headers, body, declared length, documented operation path, status, example name)
CASES = [
    ("GET", "/health", {}, None, None, "/health", 200, "ok"),
    ("GET", "/capport/api", {}, None, None, "/capport/api", 200, "notCaptive"),
    ("GET", "/v1/subscriptions/S-1", {}, None, None, SUB, 401, "unauthorized"),
    ("PUT", "/v1/subscriptions/S-1", AUTH, None, 65537, SUB, 413, "tooLarge"),
    ("PUT", "/v1/subscriptions/S-1", AUTH, "{}", None, SUB, 400, "missingKey"),
    ("PUT", "/v1/subscriptions/S-1", AUTH, '{"tenant":"a","internet_active":"yes","abuse_isolated":false}', None,
     SUB, 400, "invalidBody"),
    # After the object only blanks, or a first "]" or "}" after which nothing is read.
    ("PUT", "/v1/subscriptions/S-1", AUTH, '{"tenant":"a","internet_active":true,"abuse_isolated":false} x', None,
     SUB, 400, "invalidBody"),
    ("PUT", "/v1/subscriptions/S-1", AUTH, '{"tenant":"a","internet_active":true,"abuse_isolated":false} }x', None,
     SUB, 502, "unavailable"),
    ("PUT", "/v1/subscriptions/S-1", AUTH, '{"tenant":"a","internet_active":true,"abuse_isolated":false}]', None,
     SUB, 502, "unavailable"),
    ("GET", "/v1/subscriptions/S-1", AUTH, None, None, SUB, 502, "unavailable"),
    ("PUT", "/v1/subscriptions/S-1/lines/C-1", AUTH, "x", None, LINE, 400, "body"),
    ("DELETE", "/v1/subscriptions/S-1/lines/C-1", AUTH, None, None, LINE, 502, "unavailable"),
    ("PUT", "/v1/subscriptions/S-1/wall", AUTH, '{"internet_active":true}', None,
     "/v1/subscriptions/{subID}/wall", 400, "missingFlag"),
    ("PUT", "/v1/subscriptions/S-1/lines/C-1/tier", AUTH, '{"tier":""}', None,
     "/v1/subscriptions/{subID}/lines/{cid}/tier", 400, "missingTier"),
    ("GET", LOOKUP + "?ip=192.0.2.1&IP=1", AUTH, None, None, LOOKUP, 400, "unknownParameter"),
    ("GET", LOOKUP + "?ip=192.0.2.01&port=1", AUTH, None, None, LOOKUP, 400, "badIP"),
    ("GET", LOOKUP + "?ip=192.0.2.1&port=65536", AUTH, None, None, LOOKUP, 400, "badPort"),
    ("GET", LOOKUP + "?ip=192.0.2.1", AUTH, None, None, LOOKUP, 400, "portRequired"),
    ("GET", LOOKUP + "?ip=2001:db8::1&port=443", AUTH, None, None, LOOKUP, 400, "portNotApplicable"),
    ("GET", LOOKUP + "?ip=192.0.2.1&port=1&at=2024-05-01", AUTH, None, None, LOOKUP, 400, "badAt"),
    ("GET", LOOKUP + "?ip=192.0.2.1&port=1", AUTH, None, None, LOOKUP, 502, "unavailable"),
    # The documented range of "port" is what the daemon takes, and no more.
    ("GET", LOOKUP + f"?ip=192.0.2.1&port={PORT['minimum']}", AUTH, None, None, LOOKUP, 502, "unavailable"),
    ("GET", LOOKUP + f"?ip=192.0.2.1&port={PORT['maximum']}", AUTH, None, None, LOOKUP, 502, "unavailable"),
    ("GET", LOOKUP + f"?ip=192.0.2.1&port={PORT['maximum'] + 1}", AUTH, None, None, LOOKUP, 400, "badPort"),
    ("GET", LOOKUP + "?ip=192.0.2.1&port=-1", AUTH, None, None, LOOKUP, 400, "badPort"),
]


def compact(v):
    return json.dumps(v, separators=(",", ":"), sort_keys=True, ensure_ascii=False) + "\n"


def fetch(port, proto, method, target, headers, body, declared):
    """One exchange through curl: (status, headers with lower-case names, body)."""
    cmd = ["curl", "-sk", proto, "-X", method, "-D", "-", "-o", f"{work}/body", f"https://127.0.0.1:{port}{target}"]
    for k, v in headers.items():
        cmd += ["-H", f"{k}: {v}"]
    if declared is not None:
        # A body of the declared length; over HTTP/1.1 the verdict comes
        # before any body byte is sent.
        with open(f"{work}/upload", "wb") as f:
            f.write(b"x" * declared)
        cmd += ["--data-binary", f"@{work}/upload", "-H", "Expect: 100-continue"]
    elif body is not None:
        cmd += ["--data-binary", body]
    head = subprocess.run(cmd, capture_output=True, text=True, timeout=20).stdout
    blocks = [b for b in head.replace("\r\n", "\n").split("\n\n") if b.strip()]
    if not blocks:
        return 0, {}, ""
    lines = blocks[-1].split("\n")
    status = int(lines[0].split()[1])
    fields = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            fields[k.strip().lower()] = v.strip()
    with open(f"{work}/body", encoding="utf-8") as f:
        return status, fields, f.read()


def example(method, path, status, name):
    resp = OPS[(method, path)]["responses"][str(status)]
    media, content = next(iter(resp["content"].items()))
    return resp, media, content["schema"], content["examples"][name]["value"]


def check_answer(port, proto, method, target, headers, body, declared, doc_path, status, name):
    where = f"{proto} {method} {target}"
    resp_doc, media, _, value = example(method, doc_path, status, name)
    want = compact(value)
    got_status, fields, got = fetch(port, proto, method, target, headers, body, declared)
    if got_status != status:
        fail(f"{where}: status {got_status}, want {status} ({got.strip()})")
    if got != want:
        fail(f"{where}: body {got!r}, the document's example {name!r} says {want!r}")
    if fields.get("content-type") != media:
        fail(f"{where}: Content-Type {fields.get('content-type')}, want {media}")
    for header, h in resp_doc.get("headers", {}).items():
        if fields.get(header.lower()) != h["schema"]["const"]:
            fail(f"{where}: {header} {fields.get(header.lower())!r}, want {h['schema']['const']!r}")


def shapes(objects):
    """The member names of each object, as a set of sorted tuples."""
    return {tuple(sorted(o)) for o in objects if isinstance(o, dict)}


def check_core_objects(port):
    """Answers that carry the core simulator's objects, against the schemas
    and examples of the document."""
    data = json.load(open(os.path.join(SRC, "tools/core-sim/sample-data.json")))
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    portal = {s["id"]: s["portal_subscription_id"] for s in data["subscriptions"]}
    owner = {ln["circuit_id"]: portal.get(ln.get("subscription_id")) for ln in data["lines"]}

    def current(kind):
        return next(a for a in data[kind]
                    if owner.get(a["circuit_id"]) and a["from"] <= now and a.get("until", "9999") > now)

    block, prefix = current("ipv4_blocks"), current("ipv6_prefixes")
    sub_id = owner[block["circuit_id"]]

    _, _, schema, ex = example("GET", SUB, 200, "threeLines")
    status, _, text = fetch(port, "--http2", "GET", f"/v1/subscriptions/{sub_id}", AUTH, None, None)
    if status != 200:
        fail(f"GET subscription {sub_id} from the simulator: status {status} ({text.strip()})")
        return
    got = json.loads(text)
    for err in jsonschema.Draft202012Validator(schema, format_checker=jsonschema.FormatChecker()).iter_errors(got):
        fail(f"GET subscription {sub_id} from the simulator: {err.message}")
    real_lines, ex_lines = got.get("lines", []), ex["lines"]
    real_leases = [x for ln in real_lines for x in ln.get("leases") or []]
    ex_leases = [x for ln in ex_lines for x in ln.get("leases") or []]
    if not real_leases or shapes(real_leases) != shapes(ex_leases):
        fail(f"lease members: the simulator sends {shapes(real_leases)}, the example shows {shapes(ex_leases)}")
    real_ep = {k for ln in real_lines for k in (ln.get("public_endpoint") or {})}
    ex_ep = {k for ln in ex_lines for k in (ln.get("public_endpoint") or {})}
    if not real_ep or real_ep != ex_ep:
        fail(f"public_endpoint members: the simulator sends {sorted(real_ep)}, the example shows {sorted(ex_ep)}")

    v6 = ipaddress.ip_network(prefix["prefix"])[1]
    for target, name, matched, circuit in [
            (f"{LOOKUP}?ip={block['public_addr']}&port={block['port_first']}", "found", block["inside_addr"],
             block["circuit_id"]),
            (f"{LOOKUP}?ip={v6}", "foundByPrefix", prefix["prefix"], prefix["circuit_id"])]:
        _, _, schema, ex = example("GET", LOOKUP, 200, name)
        status, _, text = fetch(port, "--http2", "GET", target, AUTH, None, None)
        want = {"circuit_id": circuit, "matched": matched, "portal_subscription_id": owner[circuit]}
        got = json.loads(text) if status == 200 else None
        if got != want:
            fail(f"GET {target} from the simulator: {status} {text.strip()}, want {want}")
            continue
        for err in jsonschema.Draft202012Validator(schema).iter_errors(got):
            fail(f"GET {target} from the simulator: {err.message}")
        if sorted(got) != sorted(ex):
            fail(f"GET {target}: members {sorted(got)}, the example {name!r} shows {sorted(ex)}")


try:
    port = start_daemon("ostreld", "http://127.0.0.1:9/", True)
    port_off = start_daemon("ostreld-capport-off", "http://127.0.0.1:9/", False)
    sim_port = start("core-sim", [os.path.join(BIN, "tools/core-sim/ostreld-core-sim"), "-listen", "127.0.0.1:0",
                                  "-token", "c", "-data", os.path.join(SRC, "tools/core-sim/sample-data.json")],
                     "core-sim listening")
    port_sim = start_daemon("ostreld-sim", f"http://127.0.0.1:{sim_port}", True) if sim_port else None
    if None in (port, port_off, port_sim):
        sys.exit(1)
    for proto in ("--http1.1", "--http2"):
        for case in CASES:
            check_answer(port, proto, *case)
        check_answer(port_off, proto, "GET", "/capport/api", {}, None, None, "/capport/api", 404, "disabled")
    check_core_objects(port_sim)
finally:
    for proc in started:
        proc.send_signal(signal.SIGTERM)
    for proc in started:
        proc.wait(timeout=10)
    subprocess.run(["rm", "-rf", work])

if failures:
    print(f"{len(failures)} failures")
    sys.exit(1)
print(f"ok: {len(OPS)} operations, {len(CASES) + 1} live answers over HTTP/1.1 and HTTP/2, "
      "and the core's objects from the simulator")
