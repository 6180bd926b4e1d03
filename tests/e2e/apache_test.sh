#!/usr/bin/env bash
# End to end under Apache: a private server on loopback routes *.html to the built binary as
# a CGI program. Started and stopped here, by its PID.
#
# Without Apache (or curl, or python3) the test is skipped with exit status 77, which ctest
# reports as skipped; under CI=true it fails instead, so that CI never passes without it.
set -euo pipefail
BINARY=$1
BUILD_DIR=$(dirname "$BINARY")

APACHE=${TABLOOM_TEST_APACHE:-/usr/sbin/apache2}
MODULES=/usr/lib/apache2/modules

missing=()
[ -x "$APACHE" ] || missing+=("$APACHE (package apache2)")
[ -f "$MODULES/mod_cgi.so" ] || missing+=("$MODULES/mod_cgi.so (package apache2)")
command -v curl >/dev/null || missing+=("curl (package curl)")
[ -x /usr/bin/python3 ] || missing+=("/usr/bin/python3 (package python3)")
if [ ${#missing[@]} -ne 0 ]; then
  reason="missing ${missing[*]}; scripts/install-deps.sh installs them"
  if [ "${CI:-}" = "true" ]; then
    echo "FAIL: the Apache end-to-end test cannot run under CI: $reason" >&2
    exit 1
  fi
  echo "SKIPPED: the Apache end-to-end test: $reason"
  exit 77
fi
ROOT=$(mktemp -d /tmp/tabloom-apache.XXXXXX)
PIDFILE="$ROOT/run/httpd.pid"
stop() {
  if [ -f "$PIDFILE" ]; then
    pid=$(cat "$PIDFILE")
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  fi
  rm -rf "$ROOT"
}
trap stop EXIT

mkdir -p "$ROOT"/{www/sub,cgi-bin,run,logs,out}
cp "$BINARY" "$BUILD_DIR"/kelres.rc "$BUILD_DIR"/kelsub_res.rc "$ROOT/cgi-bin/"
printf '<html>\n<body><p>static &amp; exact</p>\r\n</body>\n</html>' > "$ROOT/www/index.html"
printf '<p>secret</p>' > "$ROOT/secret.html"
chmod 755 "$ROOT" "$ROOT"/www "$ROOT"/www/sub "$ROOT"/cgi-bin
chmod 644 "$ROOT"/www/index.html "$ROOT"/cgi-bin/*.rc
chmod 755 "$ROOT"/cgi-bin/tabloom
# The visitor-chosen output folder is writable by the server's user, so a successful attack
# would show.
chmod 777 "$ROOT/out"

USER_LINES=""
if [ "$(id -u)" -eq 0 ]; then USER_LINES=$'User www-data\nGroup www-data'; fi
PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$ROOT/httpd.conf" <<CONF
ServerRoot "$ROOT"
DefaultRuntimeDir "$ROOT/run"
PidFile "$PIDFILE"
ErrorLog "$ROOT/logs/error.log"
LogLevel warn
Listen 127.0.0.1:$PORT
ServerName 127.0.0.1
LoadModule mpm_prefork_module $MODULES/mod_mpm_prefork.so
LoadModule cgi_module         $MODULES/mod_cgi.so
LoadModule actions_module     $MODULES/mod_actions.so
LoadModule mime_module        $MODULES/mod_mime.so
LoadModule alias_module       $MODULES/mod_alias.so
LoadModule dir_module         $MODULES/mod_dir.so
LoadModule authz_core_module  $MODULES/mod_authz_core.so
$USER_LINES
TypesConfig /etc/mime.types
DocumentRoot "$ROOT/www"
DirectoryIndex index.html
<Directory />
    Require all denied
</Directory>
<Directory "$ROOT/www">
    Require all granted
</Directory>
ScriptAlias /cgi-bin/ "$ROOT/cgi-bin/"
<Directory "$ROOT/cgi-bin">
    Require all granted
</Directory>
Action tabloom-template /cgi-bin/tabloom virtual
AddHandler tabloom-template .html
CONF

"$APACHE" -f "$ROOT/httpd.conf" -k start
for _ in $(seq 1 100); do
  (exec 3<>/dev/tcp/127.0.0.1/"$PORT") 2>/dev/null && break
  sleep 0.05
done

failures=0
check() {  # name, expected, actual
  if [ "$2" == "$3" ]; then
    echo "ok: $1"
  else
    echo "FAIL: $1"; echo "  expected: $(printf %q "$2")"; echo "  actual:   $(printf %q "$3")"
    failures=$((failures + 1))
  fi
}
body() { curl -sS --max-time 10 "http://127.0.0.1:$PORT$1"; }

check "static page byte for byte" "$(cat "$ROOT/www/index.html"; echo .)" "$(body /index.html; echo .)"
check "directory index" "$(cat "$ROOT/www/index.html"; echo .)" "$(body /; echo .)"
check "content type" "text/html" \
  "$(curl -sS --max-time 10 -o /dev/null -w '%{content_type}' "http://127.0.0.1:$PORT/index.html")"

# Search words of a query without "=" arrive as program arguments; they must not become a
# batch invocation that reads a file of the visitor's choice and writes another.
attack="-substitute+$ROOT/secret.html+$ROOT/out/x.html"
check "search words are not a command line" "$(cat "$ROOT/www/index.html"; echo .)" \
  "$(body "/index.html?$attack"; echo .)"
check "no file written by the visitor" "absent" "$([ -e "$ROOT/out/x.html" ] && echo present || echo absent)"
attack_space="-substitute+$ROOT/secret.html+$ROOT/out/a%20b.html"
body "/index.html?$attack_space" > /dev/null
check "no file written through a decoded space" "absent" \
  "$([ -e "$ROOT/out/a b.html" ] && echo present || echo absent)"
attack_meta="-substitute+$ROOT/secret.html+$ROOT/out/a%3Bb.html"
body "/index.html?$attack_meta" > /dev/null
check "no file written through an escaped word" "absent" \
  "$([ -e "$ROOT/out/a;b.html" ] && echo present || echo absent)"

if [ "$failures" -ne 0 ]; then
  echo "--- error log"; cat "$ROOT/logs/error.log"
  exit 1
fi
