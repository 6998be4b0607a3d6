#!/bin/sh
# Lints docs/openapi.yaml with the pinned linter that scripts/setup installs
# under tools/lint, with the rules of redocly.yaml. Any problem fails, an error
# or a warning alike.
set -eu
src=${OSTREL_SOURCE_DIR:?}
lint=$src/tools/lint/node_modules/.bin/redocly
if [ ! -x "$lint" ]; then
  echo "no linter at tools/lint/node_modules: run scripts/setup" >&2
  exit 1
fi
# No usage report and no update check: the linter talks to nobody.
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
cd "$src"
status=0
out=$("$lint" lint --config redocly.yaml --format codeframe docs/openapi.yaml 2>&1) || status=$?
printf '%s\n' "$out"
[ "$status" -eq 0 ] || exit 1
# Checked by its summary too, should a rule ever be set to warn.
if printf '%s\n' "$out" | grep -qi 'warning'; then
  exit 1
fi
