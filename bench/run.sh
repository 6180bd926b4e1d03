#!/usr/bin/env bash
# Runs every benchmark of a Release build and prints their tables.
set -euo pipefail
BUILD=${1:-build-release}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
for b in "$BUILD"/*_bench; do
  [ -x "$b" ] || continue
  case "$b" in *static_request_bench | *request_body_bench) continue ;; esac
  echo "== $(basename "$b")"
  "$b"
  echo
done
echo "== static_request_bench"
"$BUILD/static_request_bench" "$ROOT/$BUILD/tabloom" "$ROOT/examples/site/index.html" 400
echo
echo "== query_page"
bash "$ROOT/bench/query_page.sh" "$BUILD"
echo
echo "== request_body_bench"
"$BUILD/request_body_bench" "$ROOT/$BUILD/tabloom"
echo
echo "== table_page"
bash "$ROOT/bench/table_page.sh" "$BUILD"
echo
echo "== load: 8 clients through Apache, a counting transaction block"
bash "$ROOT/tests/e2e/load_test.sh" "$ROOT/$BUILD/tabloom" "${LOAD_SECONDS:-30}"
echo
echo "== fastcgi_page"
bash "$ROOT/bench/fastcgi_page.sh" "$BUILD"
echo
echo "== value_memory: peak memory per byte of a large posted value, per place"
bash "$ROOT/bench/value_memory.sh" "$BUILD"
