#!/usr/bin/env bash
# fastcgi_page.sh [BUILD] [SECONDS]: one Apache (event MPM) on loopback, 8 and 64 clients
# (ab, a new connection per request), the table page of bench/table_page.sh at 10 and 1,000
# rows, served five ways:
#   tabloom CGI        mod_cgid runs tabloom per request (the CGI recipe's Action)
#   tabloom FastCGI    mod_proxy_fcgi to 8 tabloom workers on one socket (spawn-fcgi -F 8)
#   C program CGI      bench/plain_table_page, the minimum for the page, per request
#   PHP-FPM ODBC       php8.2-fpm, static pool of 8, opcache on: odbc_connect, odbc_exec
#   PHP-FPM PDO        the same pool: PDO SQLite on the same database file
# Every way connects per request except tabloom FastCGI, whose workers keep their connection
# (PHP's non-persistent odbc_connect and PDO are what a PHP page uses unless it opts in).
# Requests/s and the 50th and 99th percentile of the time per request, after a warm-up; then
# the resident memory of one FastCGI worker after 1,000, 10,000 and 100,000 requests.
# Everything started here is stopped here, by PID.
set -euo pipefail

BUILD=${1:-build-release}
SECONDS_PER_RUN=${2:-5}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
# shellcheck source=bench/common.sh
source "$ROOT/bench/common.sh"
bench_binaries fastcgi_page "$BUILD" tabloom plain_table_page
PHP_FPM=/usr/sbin/php-fpm8.2
for tool in "$APACHE_BIN" /usr/bin/ab /usr/bin/spawn-fcgi /usr/bin/sqlite3 "$PHP_FPM"; do
  if [ ! -x "$tool" ]; then
    echo "fastcgi_page: $tool is missing (scripts/install-deps.sh bench)" >&2
    exit 1
  fi
done

WORK=$(mktemp -d /tmp/tabloom-fcgi-bench.XXXXXX)
WORKERS=()
stop() {
  stop_pid_file "$WORK/run/httpd.pid" "$WORK/run/php-fpm.pid"
  stop_pids "${WORKERS[@]}"
  rm -rf "$WORK"
}
trap stop EXIT
mkdir -p "$WORK"/{www/cgi,www/fcgi,www/fcgi1,www/php,cgi-bin,run,logs,locks,work,data}

write_sqlite_data_source "$WORK" "$WORK/data/bench.db"
bench_item_table "$WORK/data/bench.db"
for rows in 10 1000; do
  for folder in cgi fcgi fcgi1; do
    bench_table_template "$rows" "$WORK/www/$folder/table_$rows.html"
  done
done
bench_table_template 100000 "$WORK/www/fcgi1/table_100000.html"
# The PHP pages print the same table; a PHP site's usual way for each driver.
cat >"$WORK/www/php/odbc.php" <<'EOF'
<?php
$rows = (int)($_GET['rows'] ?? 10);
$db = odbc_connect('Default', '', '');
$result = odbc_exec($db, "SELECT id, name, price, note FROM item ORDER BY id LIMIT $rows");
echo "<HTML><HEAD><TITLE>Items</TITLE></HEAD>\n<BODY>\n\n\n<TABLE>\n";
while (odbc_fetch_row($result)) {
  echo '<TR><TD>', htmlspecialchars(odbc_result($result, 1), ENT_COMPAT), '</TD><TD>',
       htmlspecialchars(odbc_result($result, 2), ENT_COMPAT), '</TD><TD>',
       sprintf('%.2f', odbc_result($result, 3)), '</TD><TD>',
       htmlspecialchars(odbc_result($result, 4), ENT_COMPAT), "</TD></TR>\n";
}
echo "</TABLE>\n</BODY></HTML>";
odbc_close($db);
EOF
# The PDO page: the same for every database but for how it connects.
pdo_page() {  # file, the PHP expression that connects
  cat >"$1" <<EOF
<?php
\$rows = (int)(\$_GET['rows'] ?? 10);
\$db = $2;
\$result = \$db->query("SELECT id, name, price, note FROM item ORDER BY id LIMIT \$rows");
echo "<HTML><HEAD><TITLE>Items</TITLE></HEAD>\n<BODY>\n\n\n<TABLE>\n";
foreach (\$result as \$row) {
  echo '<TR><TD>', htmlspecialchars(\$row[0], ENT_COMPAT), '</TD><TD>',
       htmlspecialchars(\$row[1], ENT_COMPAT), '</TD><TD>', sprintf('%.2f', \$row[2]), '</TD><TD>',
       htmlspecialchars(\$row[3], ENT_COMPAT), "</TD></TR>\n";
}
echo "</TABLE>\n</BODY></HTML>";
EOF
}
pdo_page "$WORK/www/php/pdo.php" "new PDO('sqlite:$WORK/data/bench.db')"
PG=${TABLOOM_PG_PORT:+yes}
if [ -n "$PG" ]; then
  mkdir -p "$WORK/www/fcgi_pg" "$WORK/www/php_pg"
  pg_sql "DROP TABLE IF EXISTS item;
CREATE TABLE item (id integer PRIMARY KEY, name text, price double precision, note text);
INSERT INTO item SELECT x, 'Item <' || x || '> & co', x / 8.0, 'Ships in \"' || (x % 9) || '\" days'
  FROM generate_series(1, 1000) AS x;" >/dev/null
  cat >>"$WORK/odbcinst.ini" <<INI

[PostgreSQL Unicode]
Driver=/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so
INI
  cat >>"$WORK/odbc.ini" <<INI

[PG]
Driver=PostgreSQL Unicode
Servername=127.0.0.1
Port=$TABLOOM_PG_PORT
Database=$TABLOOM_PG_DATABASE
Username=$TABLOOM_PG_USER
Password=$TABLOOM_PG_PASSWORD
INI
  for rows in 10 1000; do
    bench_table_template "$rows" "$WORK/www/fcgi_pg/table_$rows.html"
    sed -i 's/DATASOURCE="Default"/DATASOURCE="PG"/' "$WORK/www/fcgi_pg/table_$rows.html"
  done
  for persistent in false true; do
    pdo_page "$WORK/www/php_pg/pdo_$persistent.php" \
      "new PDO('pgsql:host=127.0.0.1;port=$TABLOOM_PG_PORT;dbname=$TABLOOM_PG_DATABASE',
               '$TABLOOM_PG_USER', '$TABLOOM_PG_PASSWORD', [PDO::ATTR_PERSISTENT => $persistent])"
  done
fi
cp "$BIN/tabloom" "$ROOT/resources/kelres.rc" "$WORK/cgi-bin/"
cp "$BIN/plain_table_page" "$WORK/cgi-bin/"
chmod -R a+rX "$WORK"
chown "$WEB_USER" "$WORK/locks" "$WORK/work" "$WORK/cgi-bin" "$WORK/run"
chmod 700 "$WORK/locks"
if [ -n "$PG" ]; then
  # The data source's password is in these files: the web server's user alone reads them.
  chown "$WEB_USER" "$WORK/odbc.ini" "$WORK"/www/php_pg/*.php
  chmod 600 "$WORK/odbc.ini" "$WORK"/www/php_pg/*.php
fi

PORT=$(free_port)
cat >"$WORK/httpd.conf" <<EOF
$(apache_conf_head "$WORK" "$WORK/run/httpd.pid" "$WORK/logs/error.log" error "$PORT" \
  mpm_event cgid actions alias mime env authz_core proxy proxy_fcgi)
ScriptSock "$WORK/run/cgid.sock"
DocumentRoot "$WORK/www"
KeepAlive Off
<Directory "$WORK/www">
    Require all granted
</Directory>
ScriptAlias /cgi-bin/ "$WORK/cgi-bin/"
<Directory "$WORK/cgi-bin">
    Require all granted
    SetEnv ODBCSYSINI $WORK
    SetEnv ODBCINI $WORK/odbc.ini
    SetEnv TABLOOM_LOCK_DIR $WORK/locks
</Directory>
<Directory "$WORK/www/cgi">
    AddHandler tabloom-template .html
    Action tabloom-template /cgi-bin/tabloom
</Directory>
<Directory "$WORK/www/fcgi">
    ProxyFCGIBackendType GENERIC
    <FilesMatch "\.html$">
        SetHandler "proxy:unix:$WORK/run/tabloom.sock|fcgi://localhost"
    </FilesMatch>
</Directory>
<Directory "$WORK/www/fcgi1">
    ProxyFCGIBackendType GENERIC
    <FilesMatch "\.html$">
        SetHandler "proxy:unix:$WORK/run/tabloom1.sock|fcgi://localhost"
    </FilesMatch>
</Directory>
<Directory "$WORK/www/php">
    <FilesMatch "\.php$">
        SetHandler "proxy:unix:$WORK/run/php.sock|fcgi://localhost"
    </FilesMatch>
</Directory>
<Directory "$WORK/www/fcgi_pg">
    ProxyFCGIBackendType GENERIC
    <FilesMatch "\.html$">
        SetHandler "proxy:unix:$WORK/run/tabloom.sock|fcgi://localhost"
    </FilesMatch>
</Directory>
<Directory "$WORK/www/php_pg">
    <FilesMatch "\.php$">
        SetHandler "proxy:unix:$WORK/run/php.sock|fcgi://localhost"
    </FilesMatch>
</Directory>
EOF
cat >"$WORK/php-fpm.conf" <<EOF
[global]
pid = $WORK/run/php-fpm.pid
error_log = $WORK/logs/php-fpm.log
daemonize = yes
[bench]
user = $WEB_USER
group = $WEB_GROUP
listen = $WORK/run/php.sock
listen.owner = $WEB_USER
listen.group = $WEB_GROUP
listen.mode = 0600
pm = static
pm.max_children = 8
env[ODBCSYSINI] = $WORK
env[ODBCINI] = $WORK/odbc.ini
php_admin_value[opcache.enable] = 1
php_admin_value[opcache.validate_timestamps] = 0
EOF

start_workers() {  # socket, count: the workers' PIDs join WORKERS
  spawn_fastcgi_workers "$1" "$2" "$WORK/work" "$WEB_USER" "$WEB_GROUP" "$WORK/cgi-bin/tabloom" \
    ODBCSYSINI="$WORK" ODBCINI="$WORK/odbc.ini" TABLOOM_LOCK_DIR="$WORK/locks"
  WORKERS+=("${SPAWNED_PIDS[@]}")
}
start_workers "$WORK/run/tabloom.sock" 8
start_workers "$WORK/run/tabloom1.sock" 1
SINGLE=${WORKERS[8]}
"$PHP_FPM" -y "$WORK/php-fpm.conf"
"$APACHE_BIN" -f "$WORK/httpd.conf" -k start
wait_for_port "$PORT"
# PHP-FPM's pool makes its socket as it starts; a short wait for it.
for _ in $(seq 1 100); do
  [ -S "$WORK/run/php.sock" ] && break
  sleep 0.05
done

url() {  # way, rows
  case "$1" in
    tabloom_cgi) echo "http://127.0.0.1:$PORT/cgi/table_$2.html" ;;
    tabloom_fastcgi) echo "http://127.0.0.1:$PORT/fcgi/table_$2.html" ;;
    c_program_cgi) echo "http://127.0.0.1:$PORT/cgi-bin/plain_table_page?rows=$2" ;;
    php_fpm_odbc) echo "http://127.0.0.1:$PORT/php/odbc.php?rows=$2" ;;
    php_fpm_pdo) echo "http://127.0.0.1:$PORT/php/pdo.php?rows=$2" ;;
    tabloom_fastcgi_pg) echo "http://127.0.0.1:$PORT/fcgi_pg/table_$2.html" ;;
    php_fpm_pdo_pgsql) echo "http://127.0.0.1:$PORT/php_pg/pdo_false.php?rows=$2" ;;
    php_fpm_pdo_pgsql_pers) echo "http://127.0.0.1:$PORT/php_pg/pdo_true.php?rows=$2" ;;
  esac
}
WAYS=(tabloom_cgi tabloom_fastcgi c_program_cgi php_fpm_odbc php_fpm_pdo)
PG_WAYS=(tabloom_fastcgi_pg php_fpm_pdo_pgsql php_fpm_pdo_pgsql_pers)
[ -n "$PG" ] && WAYS+=("${PG_WAYS[@]}")

# The same page each way; tabloom's bytes equal the C program's.
for rows in 10 1000; do
  for way in "${WAYS[@]}"; do
    curl -sS --max-time 20 -o "$WORK/$way.$rows" -w '%{http_code}' "$(url "$way" "$rows")" \
      >"$WORK/$way.$rows.code"
    if [ "$(cat "$WORK/$way.$rows.code")" != 200 ] ||
       [ "$(grep -c '<TR>' "$WORK/$way.$rows")" -ne "$rows" ]; then
      echo "fastcgi_page: $way at $rows rows does not serve the page:" >&2
      head -c 600 "$WORK/$way.$rows" >&2
      cat "$WORK/logs/error.log" >&2
      exit 1
    fi
  done
  for way in tabloom_cgi tabloom_fastcgi ${PG:+tabloom_fastcgi_pg}; do
    if ! cmp -s "$WORK/$way.$rows" "$WORK/c_program_cgi.$rows"; then
      echo "fastcgi_page: $way at $rows rows differs from the C program's page" >&2
      exit 1
    fi
  done
done

# The rates by "WAY ROWS CLIENTS", for the targets after the table. "x C CGI": the way's rate
# over the C program's in the same run, where it ran (8 clients on SQLite).
declare -A RATE
printf "%6s %7s %-22s %10s %8s %8s %9s\n" rows clients way "requests/s" "p50 ms" "p99 ms" \
  "x C CGI"
RUNS=("10 8" "1000 8" "10 64" "1000 64")
[ -n "$PG" ] && RUNS+=("10 8 pg" "1000 8 pg")
for run in "${RUNS[@]}"; do
  read -r rows clients database <<<"$run"
  c_rate=""
  seconds=$SECONDS_PER_RUN
  ways=(c_program_cgi tabloom_cgi tabloom_fastcgi php_fpm_odbc php_fpm_pdo)
  # At 64 clients only the two the target compares (the pools have 8 processes each), in
  # shorter runs.
  if [ "$clients" = 64 ]; then
    ways=(tabloom_fastcgi php_fpm_pdo)
    seconds=$(( (SECONDS_PER_RUN + 1) / 2 ))
  fi
  [ "${database:-}" = pg ] && ways=("${PG_WAYS[@]}")
  for way in "${ways[@]}"; do
    target=$(url "$way" "$rows")
    ab -q -c "$clients" -n 400 "$target" >/dev/null 2>&1 || true
    ab -q -c "$clients" -t "$seconds" -n 5000000 -e "$WORK/ab.csv" "$target" \
      >"$WORK/ab.out" 2>&1
    rate=$(awk '/^Requests per second:/ { print $4 }' "$WORK/ab.out")
    failed=$(awk '/^Failed requests:/ { print $3 }' "$WORK/ab.out")
    p50=$(awk -F, '$1 == 50 { print $2 }' "$WORK/ab.csv")
    p99=$(awk -F, '$1 == 99 { print $2 }' "$WORK/ab.csv")
    [ "$way" = c_program_cgi ] && c_rate=$rate
    note=""
    [ "${failed:-0}" != 0 ] && note=" ($failed failed)"
    RATE["$way $rows $clients"]=$rate
    versus=$(ratio "$rate" "$c_rate")
    [ "$versus" != "-" ] && versus="${versus}x"
    printf "%6s %7s %-22s %10.0f %8.2f %8.2f %9s%s\n" "$rows" "$clients" "$way" "$rate" \
      "$p50" "$p99" "$versus" "$note"
  done
done
echo
# What keeps the FastCGI mode behind where it is, measured (callgrind of one warm worker against
# one PHP-FPM child, per request; strace -c per request).
CAUSE_10="a worker's CPU per request 1.04x PHP-FPM's (481k instructions against 467k); of its"
CAUSE_10+=" 41 system calls a request, 6 are the lock's (4 flock, 2 fstatat: its two files stay"
CAUSE_10+=" open, which took 4 % of the worker's CPU off; 16 calls when it opened them each time)"
CAUSE_1000="per row 14.2k instructions against PHP-FPM's 12.0k: the ODBC driver's copy and text"
CAUSE_1000+=" conversion of each value and SQLite's mutex on each of its calls, ~5.9k a row (PDO"
CAUSE_1000+=" reads SQLite directly: 1.8k)"
echo "target: tabloom FastCGI ahead of PHP-FPM with PDO SQLite (the lock in place)"
for run in "10 8" "1000 8" "10 64" "1000 64"; do
  read -r rows clients <<<"$run"
  versus=$(ratio "${RATE["tabloom_fastcgi $rows $clients"]}" "${RATE["php_fpm_pdo $rows $clients"]}")
  verdict=$(awk -v v="$versus" 'BEGIN { print (v != "-" && v + 0 > 1) ? "met" : "NOT met" }')
  printf "%6s rows %3s clients  %sx PHP-FPM PDO  %s\n" "$rows" "$clients" "$versus" "$verdict"
  cause=""
  if [ "$verdict" != met ]; then
    cause=$CAUSE_10
    [ "$rows" = 1000 ] && cause=$CAUSE_1000
  fi
  summary_line "FastCGI > PHP-FPM PDO SQLite, $rows rows, $clients clients" "${versus}x" \
    "$verdict" "$cause"
done
if [ -n "$PG" ]; then
  echo "PostgreSQL: tabloom FastCGI (kept connections, renewed after each request) beside"
  echo "PHP-FPM pdo_pgsql connecting per request, and with PDO::ATTR_PERSISTENT:"
  for rows in 10 1000; do
    t=${RATE["tabloom_fastcgi_pg $rows 8"]}
    per=$(ratio "$t" "${RATE["php_fpm_pdo_pgsql $rows 8"]}")
    pers=$(ratio "$t" "${RATE["php_fpm_pdo_pgsql_pers $rows 8"]}")
    printf "%6s rows   8 clients  %sx per request  %sx persistent\n" "$rows" "$per" "$pers"
    for pair in "per-request:$per" "persistent:$pers"; do
      versus=${pair#*:}
      verdict=$(awk -v v="$versus" 'BEGIN { print (v != "-" && v + 0 > 1) ? "met" : "NOT met" }')
      cause=""
      [ "$verdict" != met ] && cause="round trips a persistent PDO connection does not make: the
 advisory lock and its release, and the session renewal after each request (session_reset_bench)"
      cause=${cause//$'\n'/}
      summary_line "FastCGI > PHP-FPM pdo_pgsql ${pair%%:*}, $rows rows, 8 clients" "${versus}x" \
        "$verdict" "$cause"
    done
  done
fi

echo "(tabloom holds the data source's lock shared around each statement's execution, between"
echo " all of its processes, so statements outside blocks do not wait for one another; with"
echo " StepAPI=1 the SQLite driver steps through a plain SELECT's forward-only cursor as the page"
echo " reads it, outside that lock; PHP takes no lock)"
echo
echo "one FastCGI worker's resident memory (the 10-row page, 8 clients):"
printf "%9s %10s\n" requests "RSS KiB"
served=0
for total in 1000 10000 100000; do
  ab -q -c 8 -n $(( total - served )) "http://127.0.0.1:$PORT/fcgi1/table_10.html" \
    >"$WORK/ab.out" 2>&1
  served=$total
  printf "%9s %10s\n" "$total" "$(awk '/^VmRSS:/ { print $2 }' "/proc/$SINGLE/status")"
done
# A request of a 100,000-row page: what its heap grew by is given back when it ends.
curl -sS --max-time 60 -o /dev/null "http://127.0.0.1:$PORT/fcgi1/table_100000.html"
printf "%9s %10s  (after one 100,000-row page)\n" "+1" \
  "$(awk '/^VmRSS:/ { print $2 }' "/proc/$SINGLE/status")"
echo "(the page is held whole until it is rendered, not written as it is rendered: a failure at"
echo " any later row, a value the driver cannot give or a render error, replaces the whole page"
echo " by the error page with its own status, which a page already begun could not)"
summary_line "page written as it is rendered (peak without the page)" "held whole" "NOT met" \
  "a later row's failure must still replace the whole page by the error page and its status"
