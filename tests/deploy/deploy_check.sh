#!/usr/bin/env bash
# Checks of the operator's kit in deploy/:
#   man      the man page renders without a warning and names every
#            configuration key of the example configuration
#   unit     systemd-analyze verify accepts the service and its socket unit
#            without a message, and the service requires the socket (skipped,
#            status 77, without systemd-analyze)
#   package  cpack builds both Debian packages from the build folder and they
#            hold the expected files (skipped, status 77, when the build folder
#            was configured without cmake/Packaging.cmake)
# Needs OSTREL_SOURCE_DIR and OSTREL_BIN_DIR.
set -euo pipefail
src=${OSTREL_SOURCE_DIR:?}
bin=${OSTREL_BIN_DIR:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check_man() {
  MANWIDTH=80 man --warnings -l "$src/deploy/ostreld.8" >"$work/page" 2>"$work/warnings"
  if [ -s "$work/warnings" ]; then
    echo "man page warnings:"
    cat "$work/warnings"
    return 1
  fi
  local keys missing=0 k
  keys=$(sed -n 's/^\([a-z_]*\):.*/\1/p' "$src/deploy/config.example.yaml")
  if [ "$(echo "$keys" | wc -l)" -ne 15 ]; then
    echo "config.example.yaml should set all 15 keys, sets: $keys"
    return 1
  fi
  for k in $keys; do
    grep -q "^       $k\$" "$work/page" || { echo "man page lacks an entry for $k"; missing=1; }
  done
  return $missing
}

check_unit() {
  if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze not installed: skipped"
    return 77
  fi
  # The units name /usr/bin/ostreld and man:ostreld(8); verify looks for both.
  local exe=$bin/cmd/ostreld/ostreld
  [ -x "$exe" ] || exe=/bin/true
  mkdir -p "$work/man/man8"
  cp "$src/deploy/ostreld.8" "$work/man/man8/"
  sed "s#^ExecStart=/usr/bin/ostreld #ExecStart=$exe #" "$src/deploy/ostreld.service" >"$work/ostreld.service"
  grep -q "^ExecStart=$exe " "$work/ostreld.service" || { echo "ExecStart not found in the unit"; return 1; }
  cp "$src/deploy/ostreld.socket" "$work/"
  # A restart keeps systemd's socket open only if the service runs on it.
  local want
  for want in Requires=ostreld.socket After=ostreld.socket Also=ostreld.socket; do
    grep -qx "$want" "$work/ostreld.service" || { echo "the service lacks $want"; return 1; }
  done
  grep -q '^ListenStream=' "$work/ostreld.socket" || { echo "the socket unit listens nowhere"; return 1; }
  # verify reports problems on standard error and still exits 0 for most.
  local rc=0
  MANPATH=$work/man systemd-analyze verify "$work/ostreld.socket" "$work/ostreld.service" >"$work/out" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ] || [ -s "$work/out" ]; then
    cat "$work/out"
    return 1
  fi
}

check_package() {
  if [ ! -f "$bin/CPackConfig.cmake" ]; then
    echo "build folder configured without cmake/Packaging.cmake: skipped"
    return 77
  fi
  (cd "$work" && cpack -G DEB --config "$bin/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log"
    return 1
  }
  local deb want missing=0
  for deb in "$work"/out/*.deb; do
    echo "== $(basename "$deb")"
    dpkg-deb -f "$deb" Package Version Depends
    dpkg-deb -c "$deb" | awk '{print $1, $6}'
  done >"$work/listing"
  cat "$work/listing"
  for want in ./usr/bin/ostreld ./usr/lib/systemd/system/ostreld.service ./usr/lib/systemd/system/ostreld.socket \
    ./usr/share/man/man8/ostreld.8.gz \
    ./usr/share/doc/ostreld/config.example.yaml ./usr/bin/ostreld-core-sim \
    ./usr/share/ostreld-core-sim/sample-data.json; do
    grep -q " $want\$" "$work/listing" || { echo "missing from the packages: $want"; missing=1; }
  done
  [ "$(ls "$work"/out/*.deb | wc -l)" -eq 2 ] || { echo "want 2 packages"; missing=1; }
  return $missing
}

case ${1:-} in
  man) check_man ;;
  unit) check_unit ;;
  package) check_package ;;
  *) echo "usage: $0 man|unit|package" >&2; exit 2 ;;
esac
