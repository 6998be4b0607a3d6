#!/usr/bin/env bash
# ostreld-core-sim as a program: start-up line, the bearer token, routing and
# percent-decoding of path segments, body cap, TLS, and exit 0 on SIGTERM.
# Needs OSTREL_SOURCE_DIR and OSTREL_BIN_DIR.
set -euo pipefail
src=${OSTREL_SOURCE_DIR:?}
sim=${OSTREL_BIN_DIR:?}/tools/core-sim/ostreld-core-sim
. "$src/scripts/lib/devstack.sh"
work=$(mktemp -d)
SIM_PID=
trap 'devstack_stop; rm -rf "$work"' EXIT

passed=0
failed=0
result() {  # title ok(0/1) detail
  if [ "$2" -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL  $1: $3"
  fi
}

# expect TITLE STATUS BODY CURL-ARGS...: one request and its exact answer.
expect() {
  local title=$1 want_status=$2 want_body=$3 status got
  shift 3
  status=$(curl -sS -o "$work/body" -w '%{http_code}' "$@") || status="curl failed"
  got=$(cat "$work/body" 2>/dev/null || true)
  [ "$status" = "$want_status" ] && [ "$got" = "$want_body" ]
  result "$title" $? "want $want_status $want_body, got $status $got"
}

# Flags: a data set that does not load, and a missing token, stop it early.
echo '{"lines":[{"circuit_id":"x","tier":"nope"}]}' >"$work/bad.json"
rc=0
"$sim" -token t -data "$work/bad.json" 2>"$work/err" || rc=$?
[ "$rc" -eq 1 ] && grep -q 'unknown tier nope' "$work/err"
result "bad data set" $? "status $rc: $(cat "$work/err")"
rc=0
"$sim" -data "$src/tools/core-sim/sample-data.json" 2>"$work/err" || rc=$?
[ "$rc" -eq 2 ] && grep -q -- '-token is required' "$work/err"
result "no token" $? "status $rc: $(cat "$work/err")"

CORE_TOKEN=secret
devstack_start_sim "$sim" "$src/tools/core-sim/sample-data.json" 127.0.0.1:0 "$work/sim.log"
grep -q '"lines":401,"msg":"core-sim listening","subscriptions":200,"tls":false' "$work/sim.log"
result "start-up line" $? "$(cat "$work/sim.log")"
base=http://$SIM_ADDR
auth=(-H "Authorization: Bearer secret")
sub='{"abuse_isolated":false,"internet_active":true,"tenant":"t"}'

expect "health without a token" 200 '{"status":"ok"}' "$base/health"
expect "no token" 401 '{"error":"unauthorized"}' "$base/v0/subscriptions/portal/S-000001"
expect "wrong token" 401 '{"error":"unauthorized"}' -H "Authorization: Bearer secreT" "$base/v0/subscriptions/portal/S-000001"
expect "token without the scheme" 401 '{"error":"unauthorized"}' -H "Authorization: secret" "$base/v0/subscriptions/portal/S-000001"
expect "unknown path" 404 '{"error":"not found"}' "${auth[@]}" "$base/v0/lines"
expect "unknown method" 405 '{"error":"method not allowed"}' "${auth[@]}" -X POST "$base/v0/mapping/reverse"
expect "subscription read" 200 \
  '{"lines":[{"circuit_id":"olt-01/1/1/1","tier":"basic","walled_state":"none"},{"circuit_id":"olt-01/1/1/2","tier":"basic","walled_state":"none"}],"subscription":{"abuse_isolated":false,"id":1,"internet_active":true,"portal_subscription_id":"S-000001","tenant":"acme-isp"}}' \
  "${auth[@]}" "$base/v0/subscriptions/portal/S-000001"
# Escapes are decoded once: %25 is a percent sign, %2F a slash inside the segment.
expect "escaped id" 201 '{"abuse_isolated":false,"id":201,"internet_active":true,"portal_subscription_id":"a%b/c d","tenant":"t"}' \
  "${auth[@]}" -X PUT -H 'Content-Type: application/json' -d "$sub" "$base/v0/subscriptions/portal/a%25b%2Fc%20d"
expect "control byte in id" 400 '{"error":"invalid portal subscription id"}' \
  "${auth[@]}" -X PUT -d "$sub" "$base/v0/subscriptions/portal/a%01b"
expect "escaped circuit ID" 200 '{"circuit_id":"lab/loopback","tier":"premium","walled_state":"none"}' \
  "${auth[@]}" -X PUT -d '{"tier":"premium"}' "$base/v0/lines/lab%2Floopback/policy"
expect "link" 200 '{"circuit_id":"lab/loopback","tier":"premium","walled_state":"none"}' \
  "${auth[@]}" -X PUT -d '{"subscription_id":201}' "$base/v0/lines/lab%2Floopback/subscription"
expect "reverse by the query" 200 \
  '{"assigned_from":"2026-06-01T00:00:00Z","assigned_until":null,"circuit_id":"lab/loopback","inside_addr":"127.0.0.1","line":{"tier":"premium","walled_state":"none","walled_until":null},"port_first":0,"port_last":65535,"public_addr":"127.0.0.1","subscription":{"id":201,"portal_subscription_id":"a%b/c d","tenant":"t"}}' \
  "${auth[@]}" "$base/v0/mapping/reverse?at=2026-07-01T10%3A00%3A00%2B02%3A00&ip=127.0.0.1&port=443"
expect "unlink" 200 '{"circuit_id":"lab/loopback","tier":"premium","walled_state":"none"}' \
  "${auth[@]}" -X DELETE "$base/v0/lines/lab%2Floopback/subscription"
expect "empty circuit ID" 404 '{"error":"unknown line"}' "${auth[@]}" "$base/v0/lines//status"
head -c $((1024 * 1024 + 1)) /dev/zero | tr '\0' ' ' >"$work/big"
expect "body over 1 MiB" 413 '{"error":"body too large"}' \
  "${auth[@]}" -X PUT --data-binary "@$work/big" "$base/v0/lines/lab%2Floopback/policy"

kill -TERM "$SIM_PID"
rc=0
wait "$SIM_PID" || rc=$?
SIM_PID=
result "exit 0 on SIGTERM" "$rc" "status $rc"

# The same over TLS.
devstack_certs "$work/tls"
"$sim" -listen 127.0.0.1:0 -token secret -tls-cert "$work/tls/server.pem" -tls-key "$work/tls/server.key" \
  -synthetic 10 >"$work/tls.log" 2>&1 &
SIM_PID=$!
_devstack_wait_line "$SIM_PID" "$work/tls.log" '"tls":true'
result "TLS start-up" $? "$(cat "$work/tls.log")"
addr=$(_devstack_addr "$work/tls.log" "core-sim listening")
expect "over TLS" 200 '{"leases":[],"public_endpoint":null}' --cacert "$work/tls/ca.pem" "${auth[@]}" \
  "https://$addr/v0/lines/L0000003/status"

echo "sim_http: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
