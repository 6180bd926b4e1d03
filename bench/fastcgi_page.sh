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
cat >"$WORK/www/php/pdo.php" <<EOF
<?php
\$rows = (int)(\$_GET['rows'] ?? 10);
\$db = new PDO('sqlite:$WORK/data/bench.db');
\$result = \$db->query("SELECT id, name, price, note FROM item ORDER BY id LIMIT \$rows");
echo "<HTML><HEAD><TITLE>Items</TITLE></HEAD>\n<BODY>\n\n\n<TABLE>\n";
foreach (\$result as \$row) {
  echo '<TR><TD>', htmlspecialchars(\$row[0], ENT_COMPAT), '</TD><TD>',
       htmlspecialchars(\$row[1], ENT_COMPAT), '</TD><TD>', sprintf('%.2f', \$row[2]), '</TD><TD>',
       htmlspecialchars(\$row[3], ENT_COMPAT), "</TD></TR>\n";
}
echo "</TABLE>\n</BODY></HTML>";
EOF
cp "$BIN/tabloom" "$ROOT/resources/kelres.rc" "$WORK/cgi-bin/"
cp "$BIN/plain_table_page" "$WORK/cgi-bin/"
chmod -R a+rX "$WORK"
chown "$WEB_USER" "$WORK/locks" "$WORK/work" "$WORK/cgi-bin" "$WORK/run"
chmod 700 "$WORK/locks"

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
  esac
}
WAYS=(tabloom_cgi tabloom_fastcgi c_program_cgi php_fpm_odbc php_fpm_pdo)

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
  for way in tabloom_cgi tabloom_fastcgi; do
    if ! cmp -s "$WORK/$way.$rows" "$WORK/c_program_cgi.$rows"; then
      echo "fastcgi_page: $way at $rows rows differs from the C program's page" >&2
      exit 1
    fi
  done
done

# The rates by "WAY ROWS CLIENTS", for the targets after the table.
declare -A RATE
printf "%6s %7s %-16s %10s %8s %8s %9s\n" rows clients way "requests/s" "p50 ms" "p99 ms" "vs C"
for run in "10 8" "1000 8" "10 64" "1000 64"; do
  read -r rows clients <<<"$run"
  c_rate=""
  ways=(c_program_cgi tabloom_cgi tabloom_fastcgi php_fpm_odbc php_fpm_pdo)
  # At 64 clients only the two the target compares (the pools have 8 processes each).
  [ "$clients" = 64 ] && ways=(tabloom_fastcgi php_fpm_pdo)
  for way in "${ways[@]}"; do
    target=$(url "$way" "$rows")
    ab -q -c "$clients" -n 400 "$target" >/dev/null 2>&1 || true
    ab -q -c "$clients" -t "$SECONDS_PER_RUN" -n 5000000 -e "$WORK/ab.csv" "$target" \
      >"$WORK/ab.out" 2>&1
    rate=$(awk '/^Requests per second:/ { print $4 }' "$WORK/ab.out")
    failed=$(awk '/^Failed requests:/ { print $3 }' "$WORK/ab.out")
    p50=$(awk -F, '$1 == 50 { print $2 }' "$WORK/ab.csv")
    p99=$(awk -F, '$1 == 99 { print $2 }' "$WORK/ab.csv")
    [ -z "$c_rate" ] && c_rate=$rate
    note=""
    [ "${failed:-0}" != 0 ] && note=" ($failed failed)"
    RATE["$way $rows $clients"]=$rate
    printf "%6s %7s %-16s %10.0f %8.2f %8.2f %8.2fx%s\n" "$rows" "$clients" "$way" "$rate" \
      "$p50" "$p99" "$(awk -v a="$rate" -v b="$c_rate" 'BEGIN { print a / b }')" "$note"
  done
done
echo
echo "target: tabloom FastCGI ahead of PHP-FPM with PDO SQLite (the lock in place)"
for run in "10 8" "1000 8" "10 64" "1000 64"; do
  read -r rows clients <<<"$run"
  awk -v r="$rows" -v c="$clients" -v t="${RATE["tabloom_fastcgi $rows $clients"]}" \
    -v p="${RATE["php_fpm_pdo $rows $clients"]}" 'BEGIN {
      printf "%6s rows %3s clients  %.2fx PHP-FPM PDO  %s\n", r, c, (t + 0) / (p + 0),
        (t + 0 > p + 0) ? "met" : "NOT met" }'
done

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
