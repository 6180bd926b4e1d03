#!/usr/bin/env bash
# End to end under lighttpd's mod_fastcgi: a private server on loopback, configured by the
# shipped recipe conf/lighttpd/tabloom-fastcgi.conf, starts tabloom workers itself and hands
# them every *.html. The same checks as the CGI recipes pass. Started and stopped here, by PID.
set -euo pipefail
BINARY=$1
SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
. "$SOURCE_DIR/tests/e2e/site_common.sh"

LIGHTTPD=/usr/sbin/lighttpd
SERVER_PID=""
stop() {
  if [ -n "$SERVER_PID" ]; then
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  site_cleanup
}
trap stop EXIT

make_site
mkdir -p "$ROOT/logs" "$ROOT/run" "$ROOT/cgi-bin"
chown "$WEB_USER:$WEB_GROUP" "$ROOT/logs" "$ROOT/run"
# The recipe's program folder: root's link in a folder the server's user may add files to.
chown "root:$WEB_GROUP" "$ROOT/cgi-bin" 2>/dev/null || chown "$WEB_USER:$WEB_GROUP" "$ROOT/cgi-bin"
chmod 1770 "$ROOT/cgi-bin"
ln -s "$ROOT/bin/tabloom" "$ROOT/cgi-bin/tabloom"
recipe "$SOURCE_DIR/conf/lighttpd/tabloom-fastcgi.conf" |
  sed -e "s#/run/lighttpd/tabloom-fastcgi.sock#$ROOT/run/tabloom.sock#" > "$ROOT/tabloom.conf"

USER_LINES=""
if [ "$(id -u)" -eq 0 ]; then
  USER_LINES=$'server.username = "www-data"\nserver.groupname = "www-data"'
fi
PORT=$(free_port)
cat > "$ROOT/lighttpd.conf" <<CONF
server.document-root = "$ROOT/www"
server.bind          = "127.0.0.1"
server.port          = $PORT
server.errorlog      = "$ROOT/logs/error.log"
$USER_LINES
index-file.names     = ( "index.html" )
mimetype.assign      = ( ".html" => "text/html", ".txt" => "text/plain" )
include "$ROOT/tabloom.conf"
CONF

"$LIGHTTPD" -tt -f "$ROOT/lighttpd.conf"
"$LIGHTTPD" -D -f "$ROOT/lighttpd.conf" 2> "$ROOT/logs/stderr.log" &
SERVER_PID=$!
wait_for_port "$PORT"

site_checks /broken.html "$ROOT/cgi-bin"
workers=$(ps -eo args | grep -c "^$ROOT/cgi-bin/tabloom --fastcgi" || true)
check "lighttpd runs the recipe's 4 workers" "4" "$workers"

if [ "$failures" -ne 0 ]; then
  echo "--- error log"; cat "$ROOT/logs/error.log"
  echo "--- standard error"; cat "$ROOT/logs/stderr.log"
  exit 1
fi
echo "all lighttpd FastCGI checks passed"
