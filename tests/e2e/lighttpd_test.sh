#!/usr/bin/env bash
# End to end under lighttpd: a private server on loopback, configured by the shipped recipe
# conf/lighttpd/tabloom.conf, runs the built binary for every *.html, with the template as its
# only argument. Started and stopped here, by its PID.
set -euo pipefail
BINARY=$1
SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
. "$SOURCE_DIR/tests/e2e/site_common.sh"

trap site_stop EXIT

make_site
mkdir -p "$ROOT/logs"
# lighttpd opens its error log after it has become the server's user.
chown "$WEB_USER:$WEB_GROUP" "$ROOT/logs"
recipe "$SOURCE_DIR/conf/lighttpd/tabloom.conf" > "$ROOT/tabloom.conf"

start_lighttpd

# The program runs in the template's folder: own/ is the server user's, the top folder is not.
site_checks /own/broken.html "$ROOT/www/own"
working_files_hidden /own/ "$ROOT/www/own"
check_has "the top folder's built-in page" "Database Access Error" "$(body /broken.html)"
check_has "where the log cannot be written, the server's standard error says so" \
  "tabloom: the error log tabloom_errors.txt could not be written" "$(cat "$ROOT/logs/stderr.log")"
check "no log in the site's top folder" "absent" \
  "$([ -e "$ROOT/www/tabloom_errors.txt" ] && echo present || echo absent)"

if [ "$failures" -ne 0 ]; then
  echo "--- error log"; cat "$ROOT/logs/error.log"
  echo "--- standard error"; cat "$ROOT/logs/stderr.log"
  exit 1
fi
