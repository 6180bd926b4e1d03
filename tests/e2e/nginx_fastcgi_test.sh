#!/usr/bin/env bash
# End to end under nginx: a private server on loopback with the shipped recipe
# conf/nginx/tabloom-fastcgi.conf, passing every *.html to two tabloom workers that spawn-fcgi
# started on one socket. The same checks as the CGI recipes pass. Started and stopped here, by
# PID.
set -euo pipefail
BINARY=$1
SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
. "$SOURCE_DIR/tests/e2e/site_common.sh"

NGINX=/usr/sbin/nginx
for tool in "$NGINX" /usr/bin/spawn-fcgi; do
  if [ ! -x "$tool" ]; then
    echo "missing $tool (scripts/install-deps.sh installs it)"
    exit 1
  fi
done
SERVER_PID=""
WORKER_PIDS=()
stop() {
  if [ -n "$SERVER_PID" ]; then
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  for pid in "${WORKER_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${WORKER_PIDS[@]}"; do
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  done
  site_cleanup
}
trap stop EXIT

make_site
mkdir -p "$ROOT/logs" "$ROOT/run" "$ROOT/work" "$ROOT/nginx"
chown "$WEB_USER:$WEB_GROUP" "$ROOT/run" "$ROOT/work"
cp /etc/nginx/fastcgi_params /etc/nginx/mime.types "$ROOT/nginx/"
PORT=$(free_port)
USER_LINE=""
if [ "$(id -u)" -eq 0 ]; then USER_LINE="user www-data www-data;"; fi
{
  cat <<CONF
$USER_LINE
daemon off;
master_process on;
worker_processes 2;
pid $ROOT/run/nginx.pid;
error_log $ROOT/logs/error.log warn;
events { worker_connections 64; }
http {
    include mime.types;
    access_log off;
    client_body_temp_path $ROOT/nginx/body;
    fastcgi_temp_path $ROOT/nginx/fastcgi;
    proxy_temp_path $ROOT/nginx/proxy;
    uwsgi_temp_path $ROOT/nginx/uwsgi;
    scgi_temp_path $ROOT/nginx/scgi;
CONF
  # The recipe's server block, on this site's folder, port and socket.
  recipe "$SOURCE_DIR/conf/nginx/tabloom-fastcgi.conf" |
    sed -e "s#listen 80;#listen 127.0.0.1:$PORT;#" -e "s#/run/tabloom/fastcgi.sock#$ROOT/run/fastcgi.sock#"
  echo "}"
} > "$ROOT/nginx/nginx.conf"

spawn_out=$(env -i ODBCSYSINI="$ROOT/odbc" ODBCINI="$ROOT/odbc/odbc.ini" \
  TABLOOM_LOCK_DIR="$ROOT/locks" PATH=/usr/bin:/bin \
  /usr/bin/spawn-fcgi -s "$ROOT/run/fastcgi.sock" -M 0600 -U "$WEB_USER" -u "$WEB_USER" \
  -g "$WEB_GROUP" -F 2 -d "$ROOT/work" -- "$ROOT/bin/tabloom" --fastcgi 2>&1)
mapfile -t WORKER_PIDS < <(echo "$spawn_out" | sed -n 's/.*PID: \([0-9]*\).*/\1/p')
if [ "${#WORKER_PIDS[@]}" -ne 2 ]; then echo "spawn-fcgi: $spawn_out"; exit 1; fi

"$NGINX" -t -p "$ROOT/nginx" -c "$ROOT/nginx/nginx.conf" 2>/dev/null
"$NGINX" -p "$ROOT/nginx" -c "$ROOT/nginx/nginx.conf" &
SERVER_PID=$!
wait_for_port "$PORT"

site_checks /broken.html "$ROOT/work"
check "a cookie set by the page reaches the visitor as a header" "Set-Cookie: who=Ann" \
  "$(printf '<SETCOOKIE NAME=who VALUE="{FIELD FORMFIELD=who}"><p>set</p>' > "$ROOT/www/set.html"
     chmod 644 "$ROOT/www/set.html"
     curl -sS --max-time 10 -D - -o /dev/null "http://127.0.0.1:$PORT/set.html?who=Ann" |
       tr -d '\r' | grep '^Set-Cookie:')"

if [ "$failures" -ne 0 ]; then
  echo "--- error log"; cat "$ROOT/logs/error.log"
  exit 1
fi
echo "all nginx FastCGI checks passed"
