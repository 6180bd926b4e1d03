#!/usr/bin/env bash
# fuzz.sh [BUILD] [SECONDS]: builds the libFuzzer programs of tests/fuzz with clang in BUILD
# (default build-fuzz) and runs each for SECONDS (default 20) on a fresh corpus grown from its
# seeds (tests/fuzz/seeds/<name>; the seeds folder itself is never written). FUZZ_PARALLEL=N
# runs N fuzzers at a time (default 1), one process each.
#
# Prints one line per fuzzer: executions, coverage points (cov) and features (ft) at the end.
# A crash, leak, timeout or sanitizer report fails the run; the input that caused it is kept
# in BUILD/fuzz-artifacts/<name>/ and the fuzzer's log is shown.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build-fuzz}
RUN_SECONDS=${2:-20}
PARALLEL=${FUZZ_PARALLEL:-1}
JOBS=${JOBS:-$(nproc)}

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

# -O1 keeps asserts and is what libFuzzer is usually run at: fast, and sanitizer reports stay
# readable.
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTABLOOM_FUZZ=ON \
  -DTABLOOM_WERROR="${WERROR:-OFF}" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  >/dev/null
names=()
for src in "$ROOT"/tests/fuzz/*_fuzz.cc; do names+=("$(basename "$src" .cc)"); done
ninja --quiet -C "$BUILD" -j "$JOBS" "${names[@]}"

WORK=$(mktemp -d /tmp/tabloom-fuzz.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
ARTIFACTS="$BUILD/fuzz-artifacts"

run_one() {  # name: fuzzes it and leaves its log in $WORK/<name>.log
  local name=$1
  mkdir -p "$WORK/$name" "$ARTIFACTS/$name"
  # The SQLite ODBC driver leaks in the installer library it unloads (tests/lsan.supp): only a
  # full unwind at each allocation names that library in the leak report, so a fuzzer that
  # connects (render_fuzz) gets one, and the rest keep their speed.
  local asan=${ASAN_OPTIONS:-}
  if grep -q 'odbc_fixture\|ODBCINI' "$ROOT/tests/fuzz/$name.cc"; then
    asan="${asan:+$asan:}fast_unwind_on_malloc=0"
  fi
  ASAN_OPTIONS="$asan" LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp:print_suppressions=0" \
  "$BUILD/$name" -max_total_time="$RUN_SECONDS" -print_final_stats=1 -timeout=10 \
    -artifact_prefix="$ARTIFACTS/$name/" "$WORK/$name" "$ROOT/tests/fuzz/seeds/$name" \
    >"$WORK/$name.log" 2>&1
}

# The last status line of a log ("#N ... cov: C ft: F ..."), as "executions cov ft".
summary() {
  local line
  line=$(grep -E '^#[0-9]+' "$1" | tail -n 1)
  local runs=${line%%[!#0-9]*}
  local cov ft
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$line")
  echo "${runs#\#} ${cov:-?} ${ft:-?}"
}

declare -A pids=()
failed=0
finish() {  # name pid
  local name=$1 status=0
  wait "$2" || status=$?
  read -r runs cov ft < <(summary "$WORK/$name.log")
  printf '%-24s %12s executions  cov: %-6s ft: %-6s %s\n' "$name" "$runs" "$cov" "$ft" \
    "$([ "$status" -eq 0 ] && echo ok || echo FAILED)"
  if [ "$status" -ne 0 ]; then
    failed=1
    echo "--- log of $name (inputs kept in $ARTIFACTS/$name/)" >&2
    tail -n 60 "$WORK/$name.log" >&2
  fi
}

echo "fuzzing ${#names[@]} programs for ${RUN_SECONDS} s each, ${PARALLEL} at a time"
running=()
for name in "${names[@]}"; do
  run_one "$name" &
  pids[$name]=$!
  running+=("$name")
  if [ "${#running[@]}" -ge "$PARALLEL" ]; then
    finish "${running[0]}" "${pids[${running[0]}]}"
    running=("${running[@]:1}")
  fi
done
for name in "${running[@]}"; do finish "$name" "${pids[$name]}"; done
exit "$failed"
