#!/usr/bin/env bash
# value_memory.sh [BUILD] [MB]: what one large posted form value costs in memory, per place it
# is carried to. One CGI request per place, each posting one value of MB megabytes (default 10)
# and using it once:
#   page        <FIELD FORMFIELD=v> in the page's text
#   SQL         {FIELD FORMFIELD=v} inside a query's SQL (SQLite, the statement gives its length)
#   attribute   {FIELD FORMFIELD=v} inside an attribute of an HTML tag in the page
#   mail        {FIELD FORMFIELD=v} in a mail's message (a mailer beside the program that reads
#               the message file and sends nothing)
# plus the same request with a value of one byte (the program's own floor). Per place: the peak
# resident set size (GNU time), and that peak less the floor per byte of the value: 1.00 is one
# copy of the value, whatever else the program holds.
#
# Of the figure for SQL, a part is the ODBC driver's and SQLite's own, which tabloom cannot
# change: plain_odbc_value sends the same statement by hand (one text of it, one SQLExecDirect,
# the row fetched), and what it needs beyond its floor and its own copy of the text is that
# part. The last lines split the SQL figure into it and tabloom's own.
set -euo pipefail

BUILD=${1:-build-release}
MB=${2:-10}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
# shellcheck source=bench/common.sh
source "$ROOT/bench/common.sh"
bench_binaries value_memory "$BUILD" tabloom kelres.rc kelsub_res.rc plain_odbc_value
if [ ! -x /usr/bin/time ] || ! command -v sqlite3 >/dev/null; then
  echo "value_memory: /usr/bin/time or sqlite3 is missing (run scripts/install-deps.sh)" >&2
  exit 1
fi

WORK=$(mktemp -d /tmp/tabloom-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -m 0700 "$WORK/locks"
mkdir "$WORK/bin"
cp "$BIN/tabloom" "$BIN/kelres.rc" "$BIN/kelsub_res.rc" "$WORK/bin/"
# The mailer tabloom finds beside itself: it reads the message, as a real one would, and sends
# nothing.
cat > "$WORK/bin/blat" <<'MAILER'
#!/usr/bin/env bash
if [ "${1:-}" != "-install" ] && [ -f "${1:-}" ]; then wc -c < "$1" > "${1}.sent"; fi
exit 0
MAILER
chmod 755 "$WORK/bin/blat"
write_sqlite_data_source "$WORK" "$WORK/bench.db"
sqlite3 "$WORK/bench.db" 'CREATE TABLE t (x INTEGER);'

printf '%s' '<HTML><BODY><P><FIELD FORMFIELD=v></P></BODY></HTML>' > "$WORK/page.html"
printf '%s' '<DATABASE DATASOURCE="Default"><QUERY SQL="SELECT length({FIELD FORMFIELD=v}) AS n" RESULT=r><P><FIELD COLUMN=n RESULT=r></P>' > "$WORK/sql.html"
printf '%s' '<HTML><BODY><A HREF="{FIELD FORMFIELD=v}">x</A></BODY></HTML>' > "$WORK/attribute.html"
printf '%s' '<NOTIFY SERVER="127.0.0.1:2525" SENDER="s@example.test" RECIPIENT="r@example.test" SUBJECT="Value" MESSAGE="{FIELD FORMFIELD=v}"><P>sent</P>' > "$WORK/mail.html"

# peak_kib TEMPLATE BODY_FILE: the maximum resident set size of one POST request, in KiB; the
# request must succeed and print a page.
peak_kib() {
  local size
  size=$(stat -c %s "$2")
  (cd "$WORK" && env -i GATEWAY_INTERFACE=CGI/1.1 SERVER_PROTOCOL=HTTP/1.1 REQUEST_METHOD=POST \
      CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH="$size" \
      PATH_INFO=/page.html PATH_TRANSLATED="$1" ODBCSYSINI="$WORK" ODBCINI="$WORK/odbc.ini" \
      TABLOOM_LOCK_DIR="$WORK/locks" TABLOOM_MAX_BODY=$((size + 1024)) PATH=/usr/bin:/bin \
      /usr/bin/time -v -o "$WORK/time.txt" "$WORK/bin/tabloom" <"$2" >"$WORK/out.html" \
      2>"$WORK/err.txt") || {
    echo "value_memory: the request for $(basename "$1") failed:" >&2
    head -c 400 "$WORK/out.html" "$WORK/err.txt" >&2
    exit 1
  }
  awk -F': ' '/Maximum resident set size/ { print $2 }' "$WORK/time.txt"
}

printf 'v=a' > "$WORK/small.body"
{ printf 'v='; head -c $((MB * 1000 * 1000)) /dev/zero | tr '\0' a; } > "$WORK/large.body"
BYTES=$((MB * 1000 * 1000))

# driver_peak_kib BYTES: the maximum resident set size of plain_odbc_value sending a literal of
# BYTES bytes, in KiB; it must see all of them.
driver_peak_kib() {
  local count
  count=$(cd "$WORK" && env -i ODBCSYSINI="$WORK" ODBCINI="$WORK/odbc.ini" PATH=/usr/bin:/bin \
    /usr/bin/time -f '%M' -o "$WORK/time.txt" "$BIN/plain_odbc_value" "$1") || {
    echo "value_memory: plain_odbc_value failed" >&2
    exit 1
  }
  if [ "$count" != "$1" ]; then
    echo "value_memory: plain_odbc_value's statement saw $count bytes, not $1" >&2
    exit 1
  fi
  cat "$WORK/time.txt"
}

row() {  # row PLACE FLOOR PEAK: one line of the table
  awk -v p="$1" -v f="$2" -v k="$3" -v b="$BYTES" 'BEGIN {
    printf "%-12s %12d %12d %14.2f %18.2f\n", p, f, k, k * 1024 / b, (k - f) * 1024 / b }'
}

printf 'Peak memory of one request carrying a posted value of %s MB, per place\n' "$MB"
printf '%-12s %12s %12s %14s %18s\n' place "floor KiB" "peak KiB" "peak / value" "(peak-floor)/value"
for place in page sql attribute mail; do
  floor=$(peak_kib "$WORK/$place.html" "$WORK/small.body")
  peak=$(peak_kib "$WORK/$place.html" "$WORK/large.body")
  if [ "$place" = sql ] && ! grep -q "<P>$BYTES</P>" "$WORK/out.html"; then
    echo "value_memory: the query did not see the whole value" >&2
    exit 1
  fi
  row "$place" "$floor" "$peak"
  if [ "$place" = sql ]; then sql_floor=$floor sql_peak=$peak; fi
done
driver_floor=$(driver_peak_kib 1)
driver_peak=$(driver_peak_kib "$BYTES")
row "sql by hand" "$driver_floor" "$driver_peak"
awk -v f="$sql_floor" -v k="$sql_peak" -v df="$driver_floor" -v dk="$driver_peak" -v b="$BYTES" '
  BEGIN {
    total = (k - f) * 1024 / b
    driver = (dk - df) * 1024 / b - 1
    print "sql by hand: the same statement from a plain C program, one SQLExecDirect"
    printf "sql: of its %.2f values beyond the floor, %.2f are held by the ODBC driver and SQLite", total, driver
    printf " (sql by hand less its own text), %.2f by tabloom\n", total - driver }'
