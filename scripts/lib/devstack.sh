# Shared by scripts/run and scripts/smoke (source it): a development CA and
# server certificate, a configuration, the core simulator and the daemon in
# front of it, and the walkthrough both of them go through.

# devstack_certs DIR: a development CA (DIR/ca.pem) and a certificate for
# localhost, 127.0.0.1 and ::1 (DIR/server.pem, DIR/server.key) signed by it.
# Kept when they exist.
devstack_certs() {
  local dir=$1
  mkdir -p "$dir"
  if [ ! -s "$dir/ca.pem" ] || [ ! -s "$dir/ca.key" ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 3650 -subj "/CN=ostreld development CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      2>/dev/null
    rm -f "$dir/server.pem" "$dir/server.key"
  fi
  if [ ! -s "$dir/server.pem" ] || [ ! -s "$dir/server.key" ]; then
    local ext="$dir/server.ext"
    printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
      "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
      "extendedKeyUsage=serverAuth" >"$ext"
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -keyout "$dir/server.key" -out "$dir/server.csr" -subj "/CN=localhost" 2>/dev/null
    openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
      -out "$dir/server.pem" -days 825 -extfile "$ext" 2>/dev/null
    rm -f "$dir/server.csr" "$ext"
  fi
  chmod 600 "$dir/ca.key" "$dir/server.key"
}

# devstack_tokens: fresh random PORTAL_TOKEN and CORE_TOKEN.
devstack_tokens() {
  PORTAL_TOKEN=$(openssl rand -hex 24)
  CORE_TOKEN=$(openssl rand -hex 24)
}

# _devstack_wait_line PID LOG PATTERN: waits (20 s at most) until LOG holds
# PATTERN, failing early when PID has gone.
_devstack_wait_line() {
  local pid=$1 log=$2 pattern=$3 i
  for ((i = 0; i < 200; i++)); do
    grep -q "$pattern" "$log" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# _devstack_addr LOG MSG: the "addr" of the JSON log line with that message.
_devstack_addr() {
  grep -m1 "\"msg\":\"$2\"" "$1" | sed -n 's/.*"addr":"\([^"]*\)".*/\1/p'
}

# _devstack_launch LOG MSG COMMAND...: starts COMMAND in the background with
# its output in LOG and waits for its JSON start-up line with message MSG;
# sets LAUNCHED_PID and LAUNCHED_ADDR (the "addr" of that line).
_devstack_launch() {
  local log=$1 msg=$2
  shift 2
  "$@" >"$log" 2>&1 &
  LAUNCHED_PID=$!
  if ! _devstack_wait_line "$LAUNCHED_PID" "$log" "\"msg\":\"$msg\""; then
    echo "$1 did not start:" >&2
    cat "$log" >&2
    kill "$LAUNCHED_PID" 2>/dev/null || true
    return 1
  fi
  LAUNCHED_ADDR=$(_devstack_addr "$log" "$msg")
}

# devstack_start_sim BIN DATA LISTEN LOG: starts the simulator with
# CORE_TOKEN; sets SIM_PID and SIM_ADDR (the address it listens on).
devstack_start_sim() {
  local bin=$1 data=$2 listen=$3 log=$4
  _devstack_launch "$log" "core-sim listening" "$bin" -listen "$listen" -token "$CORE_TOKEN" -data "$data" || return 1
  SIM_PID=$LAUNCHED_PID
  SIM_ADDR=$LAUNCHED_ADDR
}

# devstack_config FILE DIR LISTEN CORE_URL [REQUEST_TIMEOUT]: the daemon's
# configuration, with the certificate of devstack_certs DIR and the two tokens;
# the request time-out is 10s unless given.
devstack_config() {
  local file=$1 dir=$2 listen=$3 core=$4 timeout=${5:-10s}
  dir=$(cd "$dir" && pwd)
  (umask 077 && cat >"$file") <<EOF
# Development configuration written by devstack_config; see deploy/config.example.yaml.
listen_addr: "$listen"
tls_cert: "$dir/server.pem"
tls_key: "$dir/server.key"
portal_token: "$PORTAL_TOKEN"
core_url: "$core"
core_token: "$CORE_TOKEN"
request_timeout: $timeout
log_level: info
capport_enabled: true
capport_portal_url: "https://portal.example.net/welcome"
EOF
}

# devstack_start_daemon BIN CONFIG LOG CA: starts ostreld; sets OSTRELD_PID and
# OSTRELD_ADDR once it answers /health over HTTPS (checked against CA).
devstack_start_daemon() {
  local bin=$1 config=$2 log=$3 ca=$4 i
  _devstack_launch "$log" "ostreld listening" "$bin" -config "$config" || return 1
  OSTRELD_PID=$LAUNCHED_PID
  OSTRELD_ADDR=$LAUNCHED_ADDR
  for ((i = 0; i < 100; i++)); do
    curl -sf --cacert "$ca" "https://$OSTRELD_ADDR/health" >/dev/null 2>&1 && return 0
    kill -0 "$OSTRELD_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "ostreld does not answer https://$OSTRELD_ADDR/health:" >&2
  cat "$log" >&2
  return 1
}

# devstack_stop: SIGTERM to the daemon and the simulator, then waits for both
# (each stops within 5 seconds).
devstack_stop() {
  local pid
  for pid in ${OSTRELD_PID:-} ${SIM_PID:-}; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in ${OSTRELD_PID:-} ${SIM_PID:-}; do
    wait "$pid" 2>/dev/null || true
  done
  OSTRELD_PID=
  SIM_PID=
}

# devstack_walkthrough STEP: calls STEP once per step of the walkthrough:
#   STEP title method path body auth expected-status expected-body
# body is empty for none; auth is "token" or "none"; the expected body is the
# daemon's exact answer (without the final line feed). The sample data set
# holds the line "lab/loopback", which owns every port of 127.0.0.1 and ::1,
# so a client on this host is that line's subscriber device.
devstack_walkthrough() {
  local step=$1 sub=/v1/subscriptions/demo-1 line=lab%2Floopback
  $step "Health, no token needed" GET /health "" none 200 '{"status":"ok"}'
  $step "Without the token the provisioning API refuses" GET $sub "" none 401 '{"error":"unauthorized"}'
  $step "Seed a subscription" PUT $sub '{"tenant":"demo","internet_active":true,"abuse_isolated":false}' token 200 \
    '{"abuse_isolated":false,"internet_active":true,"subscription_id":"demo-1","tenant":"demo"}'
  $step "Link the line lab/loopback to it (a slash in a circuit ID is written %2F)" PUT $sub/lines/$line "" token 200 \
    '{"circuit_id":"lab/loopback","tier":"standard"}'
  $step "Read it back, with each line's leases and public endpoint" GET $sub "" token 200 \
    '{"abuse_isolated":false,"internet_active":true,"lines":[{"circuit_id":"lab/loopback","leases":[{"address":"127.0.0.1","kind":"ipv4","since":"2026-06-01T00:00:00Z"},{"kind":"ipv6_prefix","prefix":"::1/128","since":"2026-06-01T00:00:00Z"}],"public_endpoint":{"ipv4":"127.0.0.1","ipv6_prefix":"::1/128","port_first":0,"port_last":65535},"tier":"standard","walled_state":"none"}],"subscription_id":"demo-1","tenant":"demo"}'
  $step "Wall it: internet service off" PUT $sub/wall '{"internet_active":false,"abuse_isolated":false}' token 200 \
    '{"lines_skipped":0,"lines_updated":1,"walled_state":"no_service"}'
  $step "Give the line another tier" PUT $sub/lines/$line/tier '{"tier":"premium"}' token 200 \
    '{"circuit_id":"lab/loopback","tier":"premium"}'
  $step "A tier the core does not know" PUT $sub/lines/$line/tier '{"tier":"platinum"}' token 400 \
    '{"error":"unknown tier"}'
  $step "Who is behind public endpoint 127.0.0.1 port 40000" GET "/v1/lookup/public-endpoint?ip=127.0.0.1&port=40000" "" token 200 \
    '{"circuit_id":"lab/loopback","matched":"127.0.0.1","portal_subscription_id":"demo-1"}'
  $step "Who was behind 198.18.0.1 port 3072 on 1 March 2026 (the block has changed hands since)" \
    GET "/v1/lookup/public-endpoint?ip=198.18.0.1&port=3072&at=2026-03-01T00:00:00Z" "" token 200 \
    '{"circuit_id":"olt-01/1/1/1","matched":"100.96.0.1","portal_subscription_id":"S-000001"}'
  $step "Who is behind the IPv6 address 2001:db8:0:100::1" GET "/v1/lookup/public-endpoint?ip=2001:db8:0:100::1" "" token 200 \
    '{"circuit_id":"olt-01/1/1/2","matched":"2001:db8:0:100::/56","portal_subscription_id":"S-000001"}'
  $step "Ask the captive-portal endpoint as a device on the walled line" GET /capport/api "" none 200 \
    '{"can-extend-session":false,"captive":true,"user-portal-url":"https://portal.example.net/welcome"}'
  $step "Lift the wall" PUT $sub/wall '{"internet_active":true,"abuse_isolated":false}' token 200 \
    '{"lines_skipped":0,"lines_updated":1,"walled_state":"none"}'
  $step "The device is no longer captive" GET /capport/api "" none 200 \
    '{"can-extend-session":false,"captive":false,"user-portal-url":"https://portal.example.net/welcome"}'
}
