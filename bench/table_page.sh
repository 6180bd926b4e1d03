#!/usr/bin/env bash
# table_page.sh [BUILD] [SIZES]: the cost of one CGI request for a page that renders the rows
# of a four-column SQLite table as an HTML table (a loop of four field tags, the values
# HTML-escaped, the price with one number format), beside bench/plain_table_page.c, a C program
# that does the minimum for the same page: connect, query, fetch, escape, print.
#
# SIZES (default "10 1000 100000") are the row counts; each is a template of its own with that
# LIMIT, on a table of 100,000 rows in the SQLite data source "Default" of a scratch ODBC
# configuration. Every request is a new process, as under a web server. Per size:
#   wall time     bench/interleaved_runs: both programs once per round, in turn, medians
#   instructions  callgrind's total of the whole process, one run each (set NO_CALLGRIND=1 to
#                 leave it out)
#   peak memory   the maximum resident set size, GNU time, one run each
# The comparison is made only where tabloom's response equals the C program's byte for byte.
# Targets: within 1.1x of the C program at 10 and 1,000 rows and 1.3x at 100,000, in wall time
# and instructions; peak memory within the program's plus 2 MiB plus the page's size.
set -euo pipefail

BUILD=${1:-build-release}
SIZES=${2:-10 1000 100000}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
if [ ! -d "$BUILD" ]; then
  echo "table_page: no build folder $BUILD" >&2
  exit 1
fi
BIN=$(cd "$BUILD" && pwd)
for program in tabloom plain_table_page interleaved_runs; do
  if [ ! -x "$BIN/$program" ]; then
    echo "table_page: $BIN/$program is missing (build $BUILD first)" >&2
    exit 1
  fi
done
if ! command -v sqlite3 >/dev/null; then
  echo "table_page: sqlite3 is missing (run scripts/install-deps.sh)" >&2
  exit 1
fi
HAVE_VALGRIND=1
if [ "${NO_CALLGRIND:-0}" = 1 ] || ! command -v valgrind >/dev/null; then HAVE_VALGRIND=0; fi
HAVE_TIME=1
[ -x /usr/bin/time ] || HAVE_TIME=0

WORK=$(mktemp -d /tmp/tabloom-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -m 0700 "$WORK/locks"

# The ODBC configuration of the runs, never the machine's /etc entries.
cat >"$WORK/odbcinst.ini" <<EOF
[SQLite3]
Driver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so
EOF
cat >"$WORK/odbc.ini" <<EOF
[Default]
Driver=SQLite3
Database=$WORK/bench.db
Timeout=5000
EOF
# Declared lengths: the driver sizes the buffers of TEXT columns at 64 KiB, and zero-fills
# all of it on every read, which would make both programs measure that alone.
sqlite3 "$WORK/bench.db" <<'EOF'
CREATE TABLE item (id INTEGER PRIMARY KEY, name VARCHAR(40), price REAL, note VARCHAR(80));
INSERT INTO item WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100000)
  SELECT x, 'Item <' || x || '> & co', x / 8.0, 'Ships in "' || (x % 9) || '" days' FROM n;
EOF

# What a web server gives a CGI program, and nothing of this shell.
CGI_ENV=(GATEWAY_INTERFACE=CGI/1.1 SERVER_PROTOCOL=HTTP/1.1 REQUEST_METHOD=GET
         PATH_INFO=/table.html ODBCSYSINI="$WORK" ODBCINI="$WORK/odbc.ini"
         TABLOOM_LOCK_DIR="$WORK/locks")
run_cgi() {  # run_cgi ROWS PROGRAM [WRAPPER...]: the response on standard output
  local rows=$1 program=$2
  shift 2
  (cd "$WORK" && env -i "${CGI_ENV[@]}" QUERY_STRING="rows=$rows" \
    PATH_TRANSLATED="$WORK/table_$rows.html" "$@" "$program")
}

rounds_for() {  # the wall-time rounds of a size: a few seconds per program at most
  if [ "$1" -le 1000 ]; then echo 200; elif [ "$1" -le 10000 ]; then echo 40; else echo 8; fi
}

instructions() {  # instructions ROWS PROGRAM NAME
  if [ "$HAVE_VALGRIND" -eq 0 ]; then
    echo "-"
    return
  fi
  run_cgi "$1" "$2" valgrind -q --tool=callgrind --callgrind-out-file="$WORK/cg.$3" >/dev/null
  awk '/^(summary|totals):/ { print $2; exit }' "$WORK/cg.$3"
}

peak_kib() {  # peak_kib ROWS PROGRAM: the maximum resident set size in KiB
  if [ "$HAVE_TIME" -eq 0 ]; then
    echo "-"
    return
  fi
  run_cgi "$1" "$2" /usr/bin/time -f %M -o "$WORK/rss" >/dev/null
  cat "$WORK/rss"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b }'; }

RENDERS_ALL=1
LINES=()
for rows in $SIZES; do
  # No line end after the last tag: the page ends with it, whatever becomes of trailing text.
  head -c -1 >"$WORK/table_$rows.html" <<EOF
<HTML><HEAD><TITLE>Items</TITLE></HEAD>
<BODY>
<DATABASE DATASOURCE="Default">
<QUERY SQL="SELECT id, name, price, note FROM item ORDER BY id LIMIT $rows" RESULT="items">
<TABLE>
<LOOP><TR><TD><FIELD COLUMN="id" RESULT="items"></TD><TD><FIELD COLUMN="name" RESULT="items"></TD><TD><FIELD COLUMN="price" RESULT="items" FORMAT="%.2f"></TD><TD><FIELD COLUMN="note" RESULT="items"></TD></TR>
</LOOP></TABLE>
</BODY></HTML>
EOF
  run_cgi "$rows" "$BIN/plain_table_page" >"$WORK/plain_$rows.out"
  renders=0
  if run_cgi "$rows" "$BIN/tabloom" >"$WORK/tabloom_$rows.out" 2>/dev/null &&
     cmp -s "$WORK/plain_$rows.out" "$WORK/tabloom_$rows.out"; then
    renders=1
  else
    RENDERS_ALL=0
  fi
  page_kib=$(( $(stat -c %s "$WORK/plain_$rows.out") / 1024 ))

  COMMANDS=(-- QUERY_STRING="rows=$rows" PATH_TRANSLATED="$WORK/table_$rows.html"
            "$BIN/plain_table_page")
  if [ "$renders" -eq 1 ]; then
    COMMANDS+=(-- QUERY_STRING="rows=$rows" PATH_TRANSLATED="$WORK/table_$rows.html" "$BIN/tabloom")
  fi
  rounds=$(rounds_for "$rows")
  mapfile -t WALL < <(cd "$WORK" && env -i "${CGI_ENV[@]}" \
    "$BIN/interleaved_runs" "$rounds" $(( rounds / 10 + 1 )) "${COMMANDS[@]}")
  read -r _ plain_ms _ <<<"${WALL[0]}"
  plain_instr=$(instructions "$rows" "$BIN/plain_table_page" "plain_$rows")
  plain_rss=$(peak_kib "$rows" "$BIN/plain_table_page")
  LINES+=("$(printf "%8s %-18s %9.2f %7s %14s %7s %9s %9s %8s" "$rows" "plain_table_page" \
    "$plain_ms" "1.00" "$plain_instr" "1.00" "$plain_rss" "" "$page_kib")")
  if [ "$renders" -eq 0 ]; then
    LINES+=("$(printf "%8s %-18s %s" "$rows" "tabloom" "(its page differs from the C program's)")")
    continue
  fi
  read -r _ tabloom_ms wall_ratio <<<"${WALL[1]}"
  tabloom_instr=$(instructions "$rows" "$BIN/tabloom" "tabloom_$rows")
  tabloom_rss=$(peak_kib "$rows" "$BIN/tabloom")
  instr_ratio=$(ratio "$tabloom_instr" "$plain_instr")
  extra_rss="-"
  [ "$plain_rss" != "-" ] && extra_rss=$(( tabloom_rss - plain_rss ))
  target=1.1
  [ "$rows" -gt 1000 ] && target=1.3
  verdict=$(awk -v w="$wall_ratio" -v n="$instr_ratio" -v t="$target" -v m="$extra_rss" \
    -v p="$page_kib" 'BEGIN { ok = w <= t && (n == "-" || n <= t) && (m == "-" || m <= 2048 + p);
                              print ok ? "met" : "NOT met" }')
  LINES+=("$(printf "%8s %-18s %9.2f %7.2f %14s %7s %9s %9s %8s  %s (%sx)" "$rows" "tabloom" \
    "$tabloom_ms" "$wall_ratio" "$tabloom_instr" "$instr_ratio" "$tabloom_rss" "+$extra_rss" \
    "$page_kib" "$verdict" "$target")")
done

echo "one CGI request: a table of N rows from a four-column SQLite table, four field tags per row"
printf "%8s %-18s %9s %7s %14s %7s %9s %9s %8s  %s\n" "rows" "program" "wall ms" "x plain" \
  "instructions" "x plain" "peak KiB" "+ KiB" "page KiB" "target"
for line in "${LINES[@]}"; do echo "$line"; done
echo "(wall: median of interleaved rounds, the ratio the median of each round's ratio; peak KiB:"
echo " maximum resident set; target: wall and instructions within the ratio, peak memory within"
echo " the C program's + 2048 KiB + the page's size)"
if [ "$RENDERS_ALL" -eq 0 ]; then
  echo "tabloom does not render this page yet"
  exit 0
fi

# Where tabloom's instructions go at the largest size: each object's own share.
if [ "$HAVE_VALGRIND" -eq 1 ]; then
  largest=${SIZES##* }
  for name in "plain_$largest" "tabloom_$largest"; do
    echo
    echo "instructions by object, $name:"
    awk '
      function object(text,   id, rest) {
        if (match(text, /^\([0-9]+\)/)) {
          id = substr(text, 2, RLENGTH - 2)
          rest = substr(text, RLENGTH + 2)
          if (rest != "") names[id] = rest
          return names[id]
        }
        return text
      }
      /^ob=/  { current = object(substr($0, 4)); next }
      /^cob=/ { object(substr($0, 5)); next }
      /^calls=/ { skip = 1; next }
      /^[0-9+*-]/ {
        if (skip) { skip = 0; next }
        self[current] += $2; total += $2
      }
      END {
        for (o in self) printf "%14d %5.1f%%  %s\n", self[o], 100 * self[o] / total, o
      }' "$WORK/cg.$name" | sort -rn | head -n 6
  done
fi
