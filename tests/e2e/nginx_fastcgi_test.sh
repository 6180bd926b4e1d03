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
trap site_stop EXIT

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
    sed -e "s#listen 80;#listen 127.0.0.1:$PORT;\n    location ^~ /admin/ { deny all; }#" \
      -e "s#/run/tabloom/fastcgi.sock#$ROOT/run/fastcgi.sock#"
  echo "}"
} > "$ROOT/nginx/nginx.conf"

# tabloom's own pool of two workers, its master listening as nginx's user, as the recipe starts
# it.
as_web_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_web_user=(setpriv --reuid="$WEB_USER" --regid="$WEB_GROUP" --init-groups)
fi
(cd "$ROOT/work" && exec env -i PATH=/usr/bin:/bin ODBCSYSINI="$ROOT/odbc" \
  ODBCINI="$ROOT/odbc/odbc.ini" TABLOOM_LOCK_DIR="$ROOT/locks" \
  TABLOOM_BLAT_CONFIG="$ROOT/mail/blat.conf" "${as_web_user[@]}" \
  "$ROOT/bin/tabloom" --fastcgi "$ROOT/run/fastcgi.sock" --workers 2 2> "$ROOT/logs/pool.log") &
WORKER_PIDS=($!)
for _ in $(seq 1 200); do [ -S "$ROOT/run/fastcgi.sock" ] && break; sleep 0.05; done

"$NGINX" -t -p "$ROOT/nginx" -c "$ROOT/nginx/nginx.conf" 2>/dev/null
"$NGINX" -p "$ROOT/nginx" -c "$ROOT/nginx/nginx.conf" &
SERVER_PID=$!
wait_for_port "$PORT" "$SERVER_PID" nginx

site_checks /broken.html "$ROOT/work"
# The workers' folder is no folder of the site.
working_files_hidden / "$ROOT/work"
check "a cookie set by the page reaches the visitor as a header" "Set-Cookie: who=Ann" \
  "$(printf '<SETCOOKIE NAME=who VALUE="{FIELD FORMFIELD=who}"><p>set</p>' > "$ROOT/www/set.html"
     chmod 644 "$ROOT/www/set.html"
     curl -sS --max-time 10 -D - -o /dev/null "http://127.0.0.1:$PORT/set.html?who=Ann" |
       tr -d '\r' | grep '^Set-Cookie:')"

if [ "$failures" -ne 0 ]; then
  echo "--- error log"; cat "$ROOT/logs/error.log"
  echo "--- the pool's standard error"; cat "$ROOT/logs/pool.log"
  exit 1
fi
echo "all nginx FastCGI checks passed"
