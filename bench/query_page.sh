#!/usr/bin/env bash
# query_page.sh [BUILD] [ROUNDS]: the cost of one CGI request for a page that queries, beside
# a hand-written C program that makes the same ODBC calls and prints the same page.
#
# The template (bench/query_page.html) has a default-database element, one query of one row
# and four field tags, on the SQLite data source "Default" of a scratch ODBC configuration.
# Every request is a new process, as under a web server; the programs are run interleaved
# (bench/interleaved_runs.cc) for wall time, and once each under callgrind for the number of
# instructions. Rows:
#   plain_odbc_page          the C program, linked to the shared driver manager as a plain
#                            program is: the baseline of both ratios
#   plain_odbc_page_static   the same program with the driver manager linked in as tabloom
#                            links it: what is left is tabloom's own work
#   tabloom, static page     tabloom serving the same bytes from a template without tags
#   tabloom, query template  the real comparison; only once tabloom's page equals the C
#                            program's, byte for byte
# Then, per program, the objects the instructions are spent in.
set -euo pipefail

BUILD=${1:-build-release}
ROUNDS=${2:-300}
WARMUP=20
TARGET=1.15
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
# shellcheck source=bench/common.sh
source "$ROOT/bench/common.sh"
bench_binaries query_page "$BUILD" tabloom plain_odbc_page plain_odbc_page_static interleaved_runs
if ! command -v sqlite3 >/dev/null; then
  echo "query_page: sqlite3 is missing (run scripts/install-deps.sh)" >&2
  exit 1
fi
HAVE_VALGRIND=1
command -v valgrind >/dev/null || HAVE_VALGRIND=0

WORK=$(mktemp -d /tmp/tabloom-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -m 0700 "$WORK/locks"

# The ODBC configuration of the runs, never the machine's /etc entries.
write_sqlite_data_source "$WORK" "$WORK/bench.db"
sqlite3 "$WORK/bench.db" <<'EOF'
CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT, price REAL, note TEXT);
INSERT INTO item VALUES (6, 'Red widget', 9.5, 'In stock');
INSERT INTO item VALUES (7, 'Blue & green <widget>', 12.5, 'Ships in "two" days');
INSERT INTO item VALUES (8, 'Grey widget', 3.25, 'Sold out');
EOF
cp bench/query_page.html "$WORK/query.html"

# What a web server gives a CGI program, and nothing of this shell.
CGI_ENV=(GATEWAY_INTERFACE=CGI/1.1 SERVER_PROTOCOL=HTTP/1.1 REQUEST_METHOD=GET QUERY_STRING=
         PATH_INFO=/query.html ODBCSYSINI="$WORK" ODBCINI="$WORK/odbc.ini"
         TABLOOM_LOCK_DIR="$WORK/locks")
run_cgi() {  # run_cgi TEMPLATE PROGRAM: the response on standard output
  (cd "$WORK" && env -i "${CGI_ENV[@]}" PATH_TRANSLATED="$1" "$2")
}

run_cgi "$WORK/query.html" "$BIN/plain_odbc_page" >"$WORK/plain.out"
run_cgi "$WORK/query.html" "$BIN/plain_odbc_page_static" >"$WORK/plain_static.out"
cmp -s "$WORK/plain.out" "$WORK/plain_static.out" || {
  echo "query_page: the two builds of plain_odbc_page print different pages" >&2
  exit 1
}
# The same page as a template without tags: the header goes, the page stays byte for byte.
tail -c +26 "$WORK/plain.out" >"$WORK/static.html"
run_cgi "$WORK/static.html" "$BIN/tabloom" >"$WORK/static.out" || true
cmp -s "$WORK/plain.out" "$WORK/static.out" || {
  echo "query_page: tabloom does not serve the static page as the C program prints it" >&2
  diff <(cat "$WORK/plain.out") <(cat "$WORK/static.out") | head -n 10 >&2 || true
  exit 1
}
RENDERS=0
if run_cgi "$WORK/query.html" "$BIN/tabloom" >"$WORK/query.out" 2>"$WORK/query.err" &&
   cmp -s "$WORK/plain.out" "$WORK/query.out"; then
  RENDERS=1
fi

# Wall time, interleaved rounds.
NAMES=("plain_odbc_page" "plain_odbc_page_static" "tabloom, static page")
COMMANDS=(-- "$BIN/plain_odbc_page" -- "$BIN/plain_odbc_page_static"
          -- PATH_TRANSLATED="$WORK/static.html" "$BIN/tabloom")
if [ "$RENDERS" -eq 1 ]; then
  NAMES+=("tabloom, query template")
  COMMANDS+=(-- PATH_TRANSLATED="$WORK/query.html" "$BIN/tabloom")
fi
mapfile -t WALL < <(cd "$WORK" && env -i "${CGI_ENV[@]}" PATH_TRANSLATED="$WORK/query.html" \
  "$BIN/interleaved_runs" "$ROUNDS" "$WARMUP" "${COMMANDS[@]}")

# Instructions: callgrind's total of the whole process, dynamic loading included.
instructions() {  # instructions NAME TEMPLATE PROGRAM
  if [ "$HAVE_VALGRIND" -eq 0 ]; then
    echo "-"
    return
  fi
  (cd "$WORK" && env -i "${CGI_ENV[@]}" PATH_TRANSLATED="$2" valgrind -q --tool=callgrind \
    --callgrind-out-file="$WORK/cg.$1" "$3" >/dev/null)
  callgrind_total "$WORK/cg.$1"
}
INSTR=(
  "$(instructions plain "$WORK/query.html" "$BIN/plain_odbc_page")"
  "$(instructions plain_static "$WORK/query.html" "$BIN/plain_odbc_page_static")"
  "$(instructions tabloom_static "$WORK/static.html" "$BIN/tabloom")"
)
CG=(plain plain_static tabloom_static)
if [ "$RENDERS" -eq 1 ]; then
  INSTR+=("$(instructions tabloom_query "$WORK/query.html" "$BIN/tabloom")")
  CG+=(tabloom_query)
fi

echo "one CGI request: a query of one row, four field tags, SQLite data source \"Default\""
printf "%-26s %10s %10s %12s %10s\n" "program" "wall ms" "x plain" "instructions" "x plain"
for i in "${!NAMES[@]}"; do
  read -r _ median paired <<<"${WALL[$i]}"
  printf "%-26s %10.3f %10.2f %12s %10s\n" "${NAMES[$i]}" "$median" "$paired" "${INSTR[$i]}" \
    "$(ratio "${INSTR[$i]}" "${INSTR[0]}")"
done
echo "(median of $ROUNDS interleaved rounds; the wall ratio is the median of each round's ratio"
echo " to plain_odbc_page; instructions counted by callgrind, one run each)"
if [ "$RENDERS" -eq 1 ]; then
  read -r _ _ wall_ratio <<<"${WALL[3]}"
  instr_ratio=$(ratio "${INSTR[3]}" "${INSTR[0]}")
  verdict=$(awk -v w="$wall_ratio" -v n="$instr_ratio" -v t="$TARGET" \
    'BEGIN { print (w <= t && (n == "-" || n <= t)) ? "met" : "NOT met" }')
  echo "target: tabloom within ${TARGET}x of plain_odbc_page in wall time and instructions: $verdict"
else
  echo "tabloom does not render this page yet"
fi

# Where the instructions go: each object's own share (calls into other objects are counted
# where they land).
if [ "$HAVE_VALGRIND" -eq 1 ]; then
  for name in "${CG[@]}"; do
    echo
    echo "instructions by object, $name:"
    instructions_by_object "$WORK/cg.$name" 12
  done
fi
