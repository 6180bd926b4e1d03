#!/usr/bin/env bash
# targets.sh [BUILD]: make bench. The page benchmarks one after another (the CGI table page
# against the C program, FastCGI against PHP-FPM, the memory of values, the session renewal
# per driver), then one table of every target they measure: met or not, and for each one not
# met the cause that remains, as measured. Run through scripts/with-postgres.sh for the
# PostgreSQL rows.
set -euo pipefail

BUILD=${1:-build-release}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
# shellcheck source=bench/common.sh
source "$ROOT/bench/common.sh"
TABLOOM_BENCH_SUMMARY=$(mktemp /tmp/tabloom-bench-targets.XXXXXX)
export TABLOOM_BENCH_SUMMARY
trap 'rm -f "$TABLOOM_BENCH_SUMMARY" "$TABLOOM_BENCH_SUMMARY.reset"' EXIT

bash bench/table_page.sh "$BUILD"
bash bench/fastcgi_page.sh "$BUILD"
bash bench/value_memory.sh "$BUILD"
"$BUILD/session_reset_bench" | tee "$TABLOOM_BENCH_SUMMARY.reset"
# The renewal's cost per driver: a reconnect, and the request on a kept connection.
awk 'NR > 2 && NF == 8 && $1 != "driver" {
  printf "session renewal, %s\treconnect %s us, kept read %s us, kept set %s us\tmeasured\t\n",
    $1, $5, $7, $8 }' "$TABLOOM_BENCH_SUMMARY.reset" >>"$TABLOOM_BENCH_SUMMARY"

echo
echo "targets"
awk -F'\t' '{
  printf "  %-62s %-16s %-9s %s\n", $1, $2, $3, ($3 == "NOT met") ? $4 : "" }' \
  "$TABLOOM_BENCH_SUMMARY"
