#!/usr/bin/env python3
"""Checks deploy/grafana-dashboard.json against the daemon's scrape: every
query parses as PromQL (promtool) and names only series that the built daemon
exposes on its metrics listener. Needs OSTREL_SOURCE_DIR and OSTREL_BIN_DIR;
exits 77 (skipped) without promtool or python3-yaml.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

try:
    import yaml
except ImportError as e:  # pragma: no cover
    print(f"skipped: {e}")
    sys.exit(77)
if shutil.which("promtool") is None:
    print("skipped: promtool not installed")
    sys.exit(77)

SRC = os.environ["OSTREL_SOURCE_DIR"]
BIN = os.environ["OSTREL_BIN_DIR"]
failures = []

with open(os.path.join(SRC, "deploy/grafana-dashboard.json")) as f:
    dash = json.load(f)
exprs = [(p["title"], t["expr"]) for p in dash["panels"] for t in p["targets"]]
if not exprs:
    failures.append("the dashboard has no queries")

work = tempfile.mkdtemp(prefix="ostreld-dashboard-")
try:
    # Grafana's variables replaced by what they stand for.
    rules = {"groups": [{"name": "dashboard", "rules": [
        {"record": f"dashboard:query:{i}",
         "expr": e.replace("$__rate_interval", "1m").replace("$job", ".+").replace("$instance", ".+")}
        for i, (_, e) in enumerate(exprs)]}]}
    with open(f"{work}/rules.yaml", "w") as f:
        yaml.safe_dump(rules, f)
    r = subprocess.run(["promtool", "check", "rules", f"{work}/rules.yaml"], capture_output=True, text=True)
    if r.returncode != 0:
        failures.append("promtool rejects a query:\n" + r.stdout + r.stderr)

    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost", "-keyout", f"{work}/key.pem", "-out", f"{work}/cert.pem"],
                   check=True, capture_output=True)
    with open(f"{work}/config.yaml", "w") as f:
        f.write(f"listen_addr: 127.0.0.1:0\ntls_cert: {work}/cert.pem\ntls_key: {work}/key.pem\n"
                "portal_token: p\ncore_url: http://127.0.0.1:9/\ncore_token: c\nmetrics_listen: 127.0.0.1:0\n")
    out = open(f"{work}/stdout.txt", "w+")
    daemon = subprocess.Popen([os.path.join(BIN, "cmd/ostreld/ostreld"), "-config", f"{work}/config.yaml"],
                              stdout=out, stderr=subprocess.DEVNULL)
    try:
        addr = None
        for _ in range(400):
            out.seek(0)
            m = re.search(r'"msg":"metrics listening","addr":"([^"]+)"', out.read())
            if m:
                addr = m.group(1)
                break
            time.sleep(0.025)
        if addr is None:
            failures.append("the daemon did not open its metrics listener")
            scrape = ""
        else:
            scrape = urllib.request.urlopen(f"http://{addr}/metrics", timeout=10).read().decode()
    finally:
        daemon.terminate()
        daemon.wait(timeout=10)
    families = set(re.findall(r"^# TYPE (\S+) ", scrape, re.M))
    exposed = set(families)
    for name in families:
        exposed.update({name + "_bucket", name + "_sum", name + "_count"})
    for title, e in exprs:
        for name in set(re.findall(r"\b((?:ostreld|process)_[a-z_]+)\b", e)):
            if name not in exposed:
                failures.append(f"panel {title!r} queries {name}, which the daemon does not expose")
finally:
    shutil.rmtree(work)

for f in failures:
    print("FAIL", f)
if failures:
    sys.exit(1)
print(f"ok: {len(exprs)} queries")
