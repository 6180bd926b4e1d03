#!/usr/bin/env bash
# End to end under lighttpd's mod_fastcgi: a private server on loopback, configured by the
# shipped recipe conf/lighttpd/tabloom-fastcgi.conf, starts tabloom workers itself and hands
# them every *.html. The same checks as the CGI recipes pass. Started and stopped here, by PID.
set -euo pipefail
BINARY=$1
SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
. "$SOURCE_DIR/tests/e2e/site_common.sh"

trap site_stop EXIT

make_site
mkdir -p "$ROOT/logs" "$ROOT/run"
chown "$WEB_USER:$WEB_GROUP" "$ROOT/logs" "$ROOT/run"
make_cgi_folder
recipe "$SOURCE_DIR/conf/lighttpd/tabloom-fastcgi.conf" |
  sed -e "s#/run/lighttpd/tabloom-fastcgi.sock#$ROOT/run/tabloom.sock#" > "$ROOT/tabloom.conf"

start_lighttpd

site_checks /broken.html "$ROOT/cgi-bin"
# The workers' folder is no folder of the site.
working_files_hidden / "$ROOT/cgi-bin"
workers=$(ps -eo args | grep -c "^$ROOT/cgi-bin/tabloom --fastcgi" || true)
check "lighttpd runs the recipe's 4 workers" "4" "$workers"

if [ "$failures" -ne 0 ]; then
  echo "--- error log"; cat "$ROOT/logs/error.log"
  echo "--- standard error"; cat "$ROOT/logs/stderr.log"
  exit 1
fi
echo "all lighttpd FastCGI checks passed"
