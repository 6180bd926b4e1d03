#!/usr/bin/env bash
# table_page.sh [BUILD] [SIZES]: one CGI request for a page that renders the rows of a
# four-column SQLite table as an HTML table (the values HTML-escaped, the price with one number
# format), side by side with what a site owner could use instead, in one run:
#   C program      bench/plain_table_page.c over unixODBC, the minimum for the page: the limit
#   tabloom        a template of a query and a loop of four field tags
#   php-cgi ODBC   bench/table_page_odbc.php, PHP's ODBC extension on the same data source
#   php-cgi PDO    bench/table_page_pdo.php, PDO SQLite on the same database file
# SIZES (default "10 1000 100000") are the row counts, on a table of 100,000 rows in the data
# source "Default" of a scratch ODBC configuration. Every request is a new process, as under a
# web server. Per size and program:
#   wall ms        bench/interleaved_runs: every program once per round, in turn, the sizes up
#                  to 1,000 rows in the same rounds; the median, and the median of each round's
#                  ratio to the C program
#   instructions   callgrind's total of the whole process, one run each
#   peak KiB       the maximum resident set size, GNU time, one run each
#   us/row, instr/row   what each row adds: the growth from the size before, per row
#   req/s          through a private Apache on a loopback port (event MPM, mod_cgid), each
#                  program its CGI handler, ab with 8 concurrent clients for a few seconds
# A program is measured only where its page equals the C program's byte for byte (PHP ends its
# header lines with CR LF, which the server turns into its own header anyway: header lines are
# compared without it), and through Apache only where the body served equals it too.
#
# BENCH_QUICK=1: fewer rounds, one second per program under Apache, and no callgrind above
# 1,000 rows (a minute or so, against several). NO_CALLGRIND=1 leaves callgrind out.
set -euo pipefail

BUILD=${1:-build-release}
SIZES=${2:-10 1000 100000}
QUICK=${BENCH_QUICK:-0}
CLIENTS=8
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
# shellcheck source=bench/common.sh
source "$ROOT/bench/common.sh"
bench_binaries table_page "$BUILD" tabloom kelres.rc kelsub_res.rc plain_table_page interleaved_runs
if ! command -v sqlite3 >/dev/null; then
  echo "table_page: sqlite3 is missing (run scripts/install-deps.sh)" >&2
  exit 1
fi
HAVE_VALGRIND=1
if [ "${NO_CALLGRIND:-0}" = 1 ] || ! command -v valgrind >/dev/null; then HAVE_VALGRIND=0; fi
HAVE_TIME=1
[ -x /usr/bin/time ] || HAVE_TIME=0
PHP_CGI=$(command -v php-cgi || true)
HAVE_APACHE=1
if [ ! -x "$APACHE_BIN" ] || ! command -v ab >/dev/null || ! command -v curl >/dev/null; then
  HAVE_APACHE=0
fi
MISSING=""
[ -n "$PHP_CGI" ] || MISSING+=" php-cgi"
[ "$HAVE_APACHE" -eq 1 ] || MISSING+=" apache2/ab/curl"
if [ -n "$MISSING" ]; then
  echo "table_page: missing:$MISSING (scripts/install-deps.sh bench installs them)" >&2
fi

WORK=$(mktemp -d /tmp/tabloom-bench.XXXXXX)
APACHE_PID=""
stop_apache() {
  [ -n "$APACHE_PID" ] || return 0
  stop_pids "$APACHE_PID"
  APACHE_PID=""
}
trap 'stop_apache; rm -rf "$WORK"' EXIT
chmod 755 "$WORK"
# The programs as the server runs them, from one CGI folder: the direct runs use the same
# copies, in the same working folder. The pages (templates, PHP scripts) and the database in
# another. A lock folder for the direct runs, one for the server's user.
CGI=$WORK/cgi-bin
WWW=$WORK/www
mkdir -p "$CGI" "$WWW" "$WORK/apache/run" "$WORK/apache/logs"
mkdir -m 0700 "$WORK/locks" "$WORK/locks-web"
cp "$BIN/tabloom" "$BIN/kelres.rc" "$BIN/kelsub_res.rc" "$BIN/plain_table_page" "$CGI/"
if [ -n "$PHP_CGI" ]; then
  cp -L "$PHP_CGI" "$CGI/php-cgi"
  cp bench/table_page_odbc.php bench/table_page_pdo.php "$WWW/"
fi

# The ODBC configuration of the runs, never the machine's /etc entries.
write_sqlite_data_source "$WORK" "$WWW/bench.db"
bench_item_table "$WWW/bench.db"

PROGRAMS=(plain tabloom php_odbc php_pdo)
declare -A LABEL=([plain]="C program" [tabloom]="tabloom" [php_odbc]="php-cgi ODBC"
                  [php_pdo]="php-cgi PDO")
declare -A URL_OF

# What a web server gives every CGI program, and nothing of this shell.
BASE_ENV=(GATEWAY_INTERFACE=CGI/1.1 SERVER_PROTOCOL=HTTP/1.1 REQUEST_METHOD=GET
          ODBCSYSINI="$WORK" ODBCINI="$WORK/odbc.ini" TABLOOM_LOCK_DIR="$WORK/locks")
# command_for PROGRAM ROWS: SETTINGS (NAME=VALUE words) and EXECUTABLE of one request, as
# Apache starts it for the URL it also sets (URL_OF).
command_for() {
  local rows=$2
  SETTINGS=(QUERY_STRING="rows=$rows")
  case $1 in
    plain)
      EXECUTABLE=$CGI/plain_table_page
      URL_OF[$1]="/cgi-bin/plain_table_page?rows=$rows" ;;
    tabloom)
      SETTINGS+=(PATH_INFO="/table_$rows.html" PATH_TRANSLATED="$WWW/table_$rows.html")
      EXECUTABLE=$CGI/tabloom
      URL_OF[$1]="/table_$rows.html?rows=$rows" ;;
    php_odbc | php_pdo)
      local script=table_page_${1#php_}.php
      SETTINGS+=(REDIRECT_STATUS=200 SCRIPT_NAME="/$script" SCRIPT_FILENAME="$WWW/$script"
                 PATH_INFO="/$script" PATH_TRANSLATED="$WWW/$script")
      EXECUTABLE=$CGI/php-cgi
      URL_OF[$1]="/$script?rows=$rows" ;;
  esac
}
run_cgi() {  # run_cgi PROGRAM ROWS [WRAPPER...]: the response on standard output
  command_for "$1" "$2"
  shift 2
  (cd "$CGI" && env -i "${BASE_ENV[@]}" "${SETTINGS[@]}" "$@" "$EXECUTABLE")
}
# The response with the CR of its header lines dropped (the body is left as it is).
normalized() { sed '1,/^\r\?$/ s/\r$//' "$1"; }

if [ "$QUICK" = 1 ]; then
  rounds_for() { if [ "$1" -le 1000 ]; then echo 30; else echo 3; fi; }
  AB_ROUNDS=1
  AB_SECONDS=1
else
  rounds_for() { if [ "$1" -le 1000 ]; then echo 200; elif [ "$1" -le 10000 ]; then echo 40; else echo 8; fi; }
  AB_ROUNDS=2
  AB_SECONDS=3
fi

instructions() {  # instructions PROGRAM ROWS
  if [ "$HAVE_VALGRIND" -eq 0 ] || { [ "$QUICK" = 1 ] && [ "$2" -gt 1000 ]; }; then
    echo "-"
    return
  fi
  run_cgi "$1" "$2" valgrind -q --tool=callgrind --callgrind-out-file="$WORK/cg.$1_$2" >/dev/null
  callgrind_total "$WORK/cg.$1_$2"
}

peak_kib() {  # peak_kib PROGRAM ROWS: the maximum resident set size in KiB
  if [ "$HAVE_TIME" -eq 0 ]; then
    echo "-"
    return
  fi
  run_cgi "$1" "$2" /usr/bin/time -f %M -o "$WORK/rss" >/dev/null
  cat "$WORK/rss"
}

# The results, by "PROGRAM ROWS": MS (wall), XMS (its ratio), INSTR, RSS, RPS; RENDERS says
# which programs print the C program's page.
declare -A MS XMS INSTR RSS RPS RENDERS PAGE_KIB
for rows in $SIZES; do
  bench_table_template "$rows" "$WWW/table_$rows.html"
  run_cgi plain "$rows" >"$WORK/plain_$rows.out"
  PAGE_KIB[$rows]=$(( $(stat -c %s "$WORK/plain_$rows.out") / 1024 ))
  for p in "${PROGRAMS[@]}"; do
    RENDERS["$p $rows"]=0
    case $p in php_*) [ -n "$PHP_CGI" ] || continue ;; esac
    if [ "$p" != plain ]; then
      run_cgi "$p" "$rows" >"$WORK/$p.out" 2>/dev/null || continue
      cmp -s <(normalized "$WORK/plain_$rows.out") <(normalized "$WORK/$p.out") || continue
    fi
    RENDERS["$p $rows"]=1
  done
done

# Wall time: the sizes of one round count share their rounds, each size's ratios taken to its
# own C program (the "==" before it), so that what a row adds compares times of the same rounds.
measured_rounds=""
for rows in $SIZES; do
  rounds=$(rounds_for "$rows")
  case " $measured_rounds " in *" $rounds "*) continue ;; esac
  measured_rounds+=" $rounds"
  COMMANDS=()
  measured=()
  for size in $SIZES; do
    [ "$(rounds_for "$size")" -eq "$rounds" ] || continue
    separator="=="
    for p in "${PROGRAMS[@]}"; do
      [ "${RENDERS["$p $size"]}" -eq 1 ] || continue
      command_for "$p" "$size"
      COMMANDS+=("$separator" "${SETTINGS[@]}" "$EXECUTABLE")
      measured+=("$p $size")
      separator="--"
    done
  done
  mapfile -t WALL < <(cd "$CGI" && env -i "${BASE_ENV[@]}" \
    "$BIN/interleaved_runs" "$rounds" $(( rounds / 10 + 1 )) "${COMMANDS[@]}")
  for i in "${!measured[@]}"; do
    read -r _ MS["${measured[i]}"] XMS["${measured[i]}"] <<<"${WALL[i]}"
  done
done
for rows in $SIZES; do
  for p in "${PROGRAMS[@]}"; do
    [ "${RENDERS["$p $rows"]}" -eq 1 ] || continue
    INSTR["$p $rows"]=$(instructions "$p" "$rows")
    RSS["$p $rows"]=$(peak_kib "$p" "$rows")
  done
done

# Through Apache: one server for every size and program, each program a CGI handler as it
# would be deployed (the C program by its own URL, tabloom and php-cgi by Action for their
# pages' suffixes).
if [ "$HAVE_APACHE" -eq 1 ]; then
  SIZES_SERVED=$SIZES
  if [ "$WEB_USER" != "$(id -un)" ]; then chown -R "$WEB_USER:" "$WWW" "$WORK/locks-web"; fi
  chmod -R a+rX "$CGI" "$WWW" "$WORK"/*.ini
  PORT=$(free_port)
  cat >"$WORK/apache/httpd.conf" <<CONF
$(apache_conf_head "$WORK/apache" "$WORK/apache/run/httpd.pid" "$WORK/apache/logs/error.log" warn \
  "$PORT" mpm_event cgid actions mime alias env authz_core)
ScriptSock "$WORK/apache/run/cgid.sock"
$(apache_document_root "$WWW")
<Files "*.db">
    Require all denied
</Files>
ScriptAlias /cgi-bin/ "$CGI/"
<Directory "$CGI">
    Require all granted
</Directory>
Action tabloom-template /cgi-bin/tabloom
AddHandler tabloom-template .html
Action php-page /cgi-bin/php-cgi
AddHandler php-page .php
SetEnv ODBCSYSINI "$WORK"
SetEnv ODBCINI "$WORK/odbc.ini"
SetEnv TABLOOM_LOCK_DIR "$WORK/locks-web"
CONF
  setsid "$APACHE_BIN" -f "$WORK/apache/httpd.conf" -DFOREGROUND &
  APACHE_PID=$!
  if ! wait_for_port "$PORT" "$APACHE_PID" Apache 2>/dev/null; then
    echo "table_page: Apache did not start; no requests per second" >&2
    cat "$WORK/apache/logs/error.log" >&2 || true
    SIZES_SERVED=""
  fi

  # ab_run URL SECONDS: "COMPLETE SECONDS_TAKEN", or nothing where a request failed.
  ab_run() {
    ab -q -c "$CLIENTS" -t "$2" -n 1000000 "http://127.0.0.1:$PORT$1" 2>/dev/null | awk '
      /^Complete requests:/ { complete = $3 }
      /^Failed requests:/ { failed = $3 }
      /^Non-2xx responses:/ { failed += $3 }
      /^Time taken for tests:/ { taken = $5 }
      END { if (complete > 0 && failed == 0) print complete, taken }'
  }
  n=0
  for rows in $SIZES_SERVED; do
    sed '1,/^$/d' "$WORK/plain_$rows.out" >"$WORK/body_$rows"
    served=()
    for p in "${PROGRAMS[@]}"; do
      [ "${RENDERS["$p $rows"]}" -eq 1 ] || continue
      command_for "$p" "$rows"
      curl -sS --max-time 60 -o "$WORK/served" "http://127.0.0.1:$PORT${URL_OF[$p]}" || continue
      cmp -s "$WORK/body_$rows" "$WORK/served" || continue
      ab_run "${URL_OF[$p]}" 1 >/dev/null  # warms the server's processes and the page cache
      served+=("$p")
    done
    declare -A COMPLETE=() TAKEN=()
    for ((round = 0; round < AB_ROUNDS; round++)); do
      for ((k = 0; k < ${#served[@]}; k++)); do
        # The first program of a round rotates, so that drift hits all of them alike.
        p=${served[(k + n) % ${#served[@]}]}
        command_for "$p" "$rows"
        read -r complete taken <<<"$(ab_run "${URL_OF[$p]}" "$AB_SECONDS")" || true
        if [ -z "${complete:-}" ]; then
          COMPLETE["$p"]=-1
          continue
        fi
        [ "${COMPLETE["$p"]:-0}" -ge 0 ] || continue
        COMPLETE["$p"]=$(( ${COMPLETE["$p"]:-0} + complete ))
        TAKEN["$p"]=$(awk -v a="${TAKEN["$p"]:-0}" -v b="$taken" 'BEGIN { print a + b }')
      done
      n=$((n + 1))
    done
    for p in "${served[@]}"; do
      if [ "${COMPLETE["$p"]}" -gt 0 ]; then
        RPS["$p $rows"]=$(awk -v c="${COMPLETE["$p"]}" -v t="${TAKEN["$p"]}" 'BEGIN { printf "%.1f", c / t }')
      else
        RPS["$p $rows"]="failed"
      fi
    done
  done
  stop_apache
fi

or_dash() { echo "${1:--}"; }
# What each row adds, from the size before: (this - before) / (rows - rows before), scaled.
growth() { awk -v a="$1" -v b="$2" -v n="$3" -v s="$4" -v f="$5" 'BEGIN {
  if (a == "-" || b == "-" || n <= 0) print "-"; else printf f, (a - b) * s / n }'; }

echo "one CGI request: a table of N rows from a four-column SQLite table, HTML-escaped values,"
echo "one number format; $CLIENTS concurrent clients through Apache"
printf "%8s %-13s %9s %6s %14s %6s %9s %8s %9s %9s %6s\n" "rows" "program" "wall ms" "x C" \
  "instructions" "x C" "peak KiB" "us/row" "instr/row" "req/s" "x C"
previous=""
for rows in $SIZES; do
  for p in "${PROGRAMS[@]}"; do
    key="$p $rows"
    if [ "${RENDERS[$key]}" -eq 0 ]; then
      case $p in php_*) [ -n "$PHP_CGI" ] || continue ;; esac
      printf "%8s %-13s %s\n" "$rows" "${LABEL[$p]}" "(its page differs from the C program's)"
      continue
    fi
    ms=${MS[$key]}
    instr=${INSTR[$key]}
    us_row="-"
    instr_row="-"
    if [ -n "$previous" ] && [ "${RENDERS["$p $previous"]}" -eq 1 ]; then
      us_row=$(growth "$ms" "${MS["$p $previous"]}" $((rows - previous)) 1000 "%.3f")
      instr_row=$(growth "$instr" "${INSTR["$p $previous"]}" $((rows - previous)) 1 "%.0f")
    fi
    rps=$(or_dash "${RPS[$key]:-}")
    printf "%8s %-13s %9.2f %6.2f %14s %6s %9s %8s %9s %9s %6s\n" "$rows" "${LABEL[$p]}" \
      "$ms" "${XMS[$key]}" "$instr" "$(ratio "$instr" "${INSTR["plain $rows"]}")" \
      "${RSS[$key]}" "$us_row" "$instr_row" "$rps" "$(ratio "$rps" "$(or_dash "${RPS["plain $rows"]:-}")")"
  done
  previous=$rows
done
echo "(wall: median of interleaved rounds, x C the median of each round's ratio; peak KiB:"
echo " maximum resident set; us/row, instr/row: the growth from the size before, per row added;"
echo " req/s: ab, $AB_ROUNDS round(s) of $AB_SECONDS s per program, the rounds' total)"

# The targets, for tabloom: against the C program, wall time and instructions within 1.1x up
# to 1,000 rows and 1.3x above, peak memory within the C program's + 2 MiB + the page's size,
# requests per second through Apache at least 0.9x; and at least 4x php-cgi's requests per
# second, with either extension. The C program's own line shows how far the limit gets there.
echo
echo "targets for tabloom (wall and instructions: 1.1x the C program up to 1,000 rows, 1.3x"
echo "above; peak memory: the C program's + 4096 KiB + the page's KiB; req/s: 0.9x the C"
echo "program's, 4x php-cgi's)"
printf "%8s %-13s %-14s %-14s %-14s %-14s %-14s %-14s\n" "rows" "program" "wall x C" \
  "instr x C" "peak + KiB" "req/s x C" "x php ODBC" "x php PDO"
verdict() {  # verdict VALUE OP LIMIT: "VALUE met", "VALUE NOT met", or "-"
  awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN {
    if (v == "-" || v == "" || v == "failed") { print "-"; exit }
    ok = op == "<=" ? v + 0 <= t + 0 : v + 0 >= t + 0
    printf "%s %s", v, ok ? "met" : "NOT met" }'
}
for rows in $SIZES; do
  if [ "${RENDERS["tabloom $rows"]}" -eq 0 ]; then
    printf "%8s %-13s %s\n" "$rows" "tabloom" "(its page differs from the C program's)"
    continue
  fi
  target=1.1
  [ "$rows" -gt 1000 ] && target=1.3
  extra="-"
  tabloom_rss=${RSS["tabloom $rows"]}
  plain_rss=${RSS["plain $rows"]}
  if [ "$tabloom_rss" != "-" ] && [ "$plain_rss" != "-" ]; then
    extra=$(( tabloom_rss - plain_rss ))
  fi
  rps=$(or_dash "${RPS["tabloom $rows"]:-}")
  plain_rps=$(or_dash "${RPS["plain $rows"]:-}")
  odbc_rps=$(or_dash "${RPS["php_odbc $rows"]:-}")
  pdo_rps=$(or_dash "${RPS["php_pdo $rows"]:-}")
  printf "%8s %-13s %-14s %-14s %-14s %-14s %-14s %-14s\n" "$rows" "tabloom" \
    "$(verdict "$(ratio "${XMS["tabloom $rows"]}" 1)" "<=" "$target")" \
    "$(verdict "$(ratio "${INSTR["tabloom $rows"]}" "${INSTR["plain $rows"]}")" "<=" "$target")" \
    "$(verdict "$extra" "<=" $(( 4096 + PAGE_KIB[$rows] )))" \
    "$(verdict "$(ratio "$rps" "$plain_rps")" ">=" 0.9)" \
    "$(verdict "$(ratio "$rps" "$odbc_rps")" ">=" 4)" \
    "$(verdict "$(ratio "$rps" "$pdo_rps")" ">=" 4)"
  wall=$(verdict "$(ratio "${XMS["tabloom $rows"]}" 1)" "<=" "$target")
  instr=$(verdict "$(ratio "${INSTR["tabloom $rows"]}" "${INSTR["plain $rows"]}")" "<=" "$target")
  memory=$(verdict "$extra" "<=" $(( 4096 + PAGE_KIB[$rows] )))
  per_value="the ODBC driver and SQLite per value (instructions by object below)"
  summary_line "CGI wall <= ${target}x C, $rows rows" "${wall%% *}" "${wall#* }" "$per_value"
  summary_line "CGI instructions <= ${target}x C, $rows rows" "${instr%% *}" "${instr#* }" \
    "$per_value"
  summary_line "CGI peak <= C + 4 MiB + page ($(( 4096 + PAGE_KIB[$rows] )) KiB), $rows rows" \
    "+${memory%% *} KiB" "${memory#* }" "the page is held whole (see fastcgi_page)"
  printf "%8s %-13s %-14s %-14s %-14s %-14s %-14s %-14s\n" "" "C program" "" "" "" "" \
    "$(ratio "$plain_rps" "$odbc_rps")" "$(ratio "$plain_rps" "$pdo_rps")"
done

# Where the instructions go, at the smallest and the largest size: each object's own share.
smallest=${SIZES%% *}
largest=${SIZES##* }
for name in "plain_$smallest" "tabloom_$smallest" "plain_$largest" "tabloom_$largest"; do
  [ -f "$WORK/cg.$name" ] || continue
  echo
  echo "instructions by object, ${name/_/ at } rows:"
  instructions_by_object "$WORK/cg.$name" 14
done
