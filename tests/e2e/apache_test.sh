#!/usr/bin/env bash
# End to end under Apache: a private server on loopback, configured by the shipped recipe
# conf/apache/tabloom.conf, routes *.html to the built binary as a CGI program. Started and
# stopped here, by its PID.
#
# Without Apache (or curl, or python3) the test is skipped with exit status 77, which ctest
# reports as skipped; under CI=true it fails instead, so that CI never passes without it.
set -euo pipefail
BINARY=$1
SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
. "$SOURCE_DIR/tests/e2e/site_common.sh"

APACHE=${TABLOOM_TEST_APACHE:-/usr/sbin/apache2}

missing=()
[ -x "$APACHE" ] || missing+=("$APACHE (package apache2)")
[ -f "$APACHE_MODULES/mod_cgi.so" ] || missing+=("$APACHE_MODULES/mod_cgi.so (package apache2)")
command -v curl >/dev/null || missing+=("curl (package curl)")
[ -x /usr/bin/python3 ] || missing+=("/usr/bin/python3 (package python3)")
if [ ${#missing[@]} -ne 0 ]; then
  rm -rf "$ROOT"
  reason="missing ${missing[*]}; scripts/install-deps.sh installs them"
  if [ "${CI:-}" = "true" ]; then
    echo "FAIL: the Apache end-to-end test cannot run under CI: $reason" >&2
    exit 1
  fi
  echo "SKIPPED: the Apache end-to-end test: $reason"
  exit 77
fi
SERVER_PID_FILE="$ROOT/run/httpd.pid"
trap site_stop EXIT

make_site
mkdir -p "$ROOT"/{run,logs}
make_cgi_folder
recipe "$SOURCE_DIR/conf/apache/tabloom.conf" > "$ROOT/tabloom.conf"

PORT=$(free_port)
cat > "$ROOT/httpd.conf" <<CONF
$(apache_conf_head "$ROOT" "$SERVER_PID_FILE" "$ROOT/logs/error.log" warn "$PORT" \
  mpm_prefork cgi actions mime alias dir env authz_core)
$(apache_document_root "$ROOT/www")
Include "$ROOT/tabloom.conf"
CONF

"$APACHE" -t -f "$ROOT/httpd.conf" 2>&1 | grep -v '^Syntax OK$' || true
"$APACHE" -f "$ROOT/httpd.conf" -k start
wait_for_port "$PORT"

site_checks /broken.html "$ROOT/cgi-bin"

check "the error log is not served" "403" "$(status /tabloom-cgi/tabloom_errors.txt)"
check "the error log belongs to the server's user" "$WEB_USER" \
  "$(stat -c %U "$ROOT/cgi-bin/tabloom_errors.txt" 2>/dev/null || echo missing)"
check "the program's link stays root's" "$(id -un)" "$(stat -c %U "$ROOT/cgi-bin/tabloom")"

# Search words of a query without "=" arrive as program arguments (Apache does this; lighttpd
# does not): they must not become a batch invocation, whatever their escapes.
attack_space="-substitute+$ROOT/secret.html+$ROOT/out/a%20b.html"
body "/index.html?$attack_space" > /dev/null
attack_meta="-substitute+$ROOT/secret.html+$ROOT/out/a%3Bb.html"
body "/index.html?$attack_meta" > /dev/null
check "no file written through a decoded space or an escaped word" "" "$(ls "$ROOT/out")"
# Nor can a visitor name the program itself as its template.
check "the program is not a template" "404" "$(status "/tabloom-cgi/tabloom?$ROOT/cgi-bin/tabloom")"

if [ "$failures" -ne 0 ]; then
  echo "--- error log"; cat "$ROOT/logs/error.log"
  exit 1
fi
