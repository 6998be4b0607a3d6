#!/usr/bin/env bash
# TLS as a scanner sees it (testssl.sh): protocols, every cipher per protocol,
# and the vulnerability checks. Passes when only TLS 1.2 and 1.3 are offered,
# every TLS 1.2 suite is ECDHE with AES-GCM or ChaCha20-Poly1305 (no CBC), and
# no finding is rated vulnerable or potentially vulnerable.
# Usage: testssl.sh PATH_TO_OSTRELD   (exit 77: testssl is not installed)
set -euo pipefail
bin=$1
if ! command -v testssl >/dev/null; then
  echo "testssl not installed (Debian package testssl.sh)"
  exit 77
fi

dir=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1
cat >"$dir/config.yaml" <<YAML
listen_addr: "127.0.0.1:0"
portal_token: scan-token
core_url: http://127.0.0.1:9
core_token: scan-core-token
tls_cert: $dir/cert.pem
tls_key: $dir/key.pem
YAML
"$bin" -config "$dir/config.yaml" >"$dir/out" 2>"$dir/err" &
pid=$!
addr=
for _ in $(seq 100); do
  addr=$(sed -n 's/.*"msg":"ostreld listening".*"addr":"\([^"]*\)".*/\1/p' "$dir/out")
  [ -n "$addr" ] && break
  sleep 0.1
done
if [ -z "$addr" ]; then
  echo "ostreld did not start"; cat "$dir/err"; exit 1
fi

# -p protocols, -E each cipher per protocol, -U the vulnerability checks.
start=$(date +%s)
testssl --quiet --color 0 --warnings batch --ip one -p -E -U \
  --jsonfile "$dir/scan.json" "$addr" >"$dir/scan.txt" 2>&1 || true
echo "testssl took $(( $(date +%s) - start )) s"

python3 - "$dir/scan.json" <<'PY'
import json, sys
findings = json.load(open(sys.argv[1]))
by_id = {f["id"]: f["finding"] for f in findings}
bad = []
for proto, want in [("SSLv2", False), ("SSLv3", False), ("TLS1", False), ("TLS1_1", False),
                    ("TLS1_2", True), ("TLS1_3", True)]:
    got = by_id.get(proto, "")
    offered = got.startswith("offered")
    if offered != want:
        bad.append(f"{proto}: {got!r}")
tls12 = [f["finding"] for f in findings if f["id"].startswith("cipher-tls1_2_")]
if not tls12:
    bad.append("no TLS 1.2 cipher listed")
for c in tls12:
    if "CBC" in c or "ECDH" not in c or not ("GCM" in c or "CHACHA20" in c):
        bad.append(f"TLS 1.2 suite: {c}")
for f in findings:
    if "VULNERABLE" in f["finding"]:
        bad.append(f"{f['id']}: {f['finding']}")
print("TLS 1.2 suites:", *sorted(set(c.split()[2] for c in tls12 if len(c.split()) > 2)))
for b in bad:
    print("FAIL", b)
sys.exit(1 if bad else 0)
PY
