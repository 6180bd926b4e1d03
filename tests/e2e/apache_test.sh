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
# The recipe with its commented folder of substitute templates switched on, and that folder.
recipe "$SOURCE_DIR/conf/apache/tabloom.conf" |
  sed -e 's/^#\(<\/\?Directory\b\)/\1/' -e 's/^#\(    <\/\?Files\b\)/\1/' \
    -e 's/^#\(        Require all granted\)/\1/' \
    -e 's/^#\(        SetEnv TABLOOM_OPERATION_MODE\)/\1/' \
    -e 's/^#\(    Action tabloom-template\)/\1/' \
    -e "s@^\\( *\\)#SetEnv TABLOOM_UPLOAD_DIR .*@\\1SetEnv TABLOOM_UPLOAD_DIR $ROOT/uploads@" \
    > "$ROOT/tabloom.conf"
grep -q "^ *SetEnv TABLOOM_UPLOAD_DIR $ROOT/uploads\$" "$ROOT/tabloom.conf" ||
  { echo "the recipe's upload folder line was not found"; exit 1; }
grep -q '^<Directory ".*/www/substitute">' "$ROOT/tabloom.conf" ||
  { echo "the recipe's substitute folder lines were not found"; exit 1; }
ln -s "$ROOT/bin/tabloom" "$ROOT/cgi-bin/tabloom-substitute"
mkdir -p "$ROOT/www/substitute"
printf '%s%s' '<SUB-QUERY SUB-RESULT=r SUB-WHEN=a SUB-THEN=b SUB-SQL="select 1" ' \
  'SUB-PASSWORD="pw-4711"><p>substitute page</p>' > "$ROOT/www/substitute/page.html"
chmod 755 "$ROOT/www/substitute"
chmod 644 "$ROOT/www/substitute/page.html"

PORT=$(free_port)
cat > "$ROOT/httpd.conf" <<CONF
$(apache_conf_head "$ROOT" "$SERVER_PID_FILE" "$ROOT/logs/error.log" warn "$PORT" \
  mpm_prefork cgi actions mime alias dir env authz_core)
$(apache_document_root "$ROOT/www")
$(apache_denied_folder "$ROOT/www/admin")
Include "$ROOT/tabloom.conf"
CONF

"$APACHE" -t -f "$ROOT/httpd.conf" 2>&1 | grep -v '^Syntax OK$' || true
apache_start "$ROOT/httpd.conf"
PORT=$APACHE_PORT
wait_for_port "$PORT"

site_checks /broken.html "$ROOT/cgi-bin"

# Every failure kind leaves one line in the server's error log, naming the template and the
# line of the element that failed: the built-in page, the template's own page for code 100, a
# render error, and a fixed page (a template the program cannot read).
printf '<p>\n<SETCOOKIE VALUE=1>' > "$ROOT/www/nocookie.html"
chmod 644 "$ROOT/www/nocookie.html"
body /nocookie.html > /dev/null
failure_lines() { grep -o "tabloom: [0-9-]*T[0-9:]*Z $1" "$ROOT/logs/error.log" | head -n 1; }
check_has "log line of the built-in page" "$ROOT/www/broken.html:1: code 0: " \
  "$(failure_lines "$ROOT/www/broken.html:1: code 0: ")"
check_has "log line of the page for code 100" "$ROOT/www/lookup.html:1: code 100: " \
  "$(failure_lines "$ROOT/www/lookup.html:1: code 100: ")"
check_has "log line of a render error" "$ROOT/www/nocookie.html:2: code 0: A SETCOOKIE" \
  "$(failure_lines "$ROOT/www/nocookie.html:2: code 0: A SETCOOKIE")"
# (A missing file Apache answers itself; the program runs for the one it cannot read.)
if [ "$(id -u)" -eq 0 ]; then
  check_has "log line of a fixed page" "$ROOT/www/unreadable.html: code 0: The template file" \
    "$(failure_lines "$ROOT/www/unreadable.html: code 0: The template file")"
fi

check "the error log belongs to the server's user" "$WEB_USER" \
  "$(stat -c %U "$ROOT/cgi-bin/tabloom_errors.txt" 2>/dev/null || echo missing)"
working_files_hidden /tabloom-cgi/ "$ROOT/cgi-bin"

# The resource mode is the operator's: a visitor's operation_mode is refused, and the folder the
# recipe fixes to -substitute reads its templates with that module's names.
check "a visitor's operation_mode is refused" "403" "$(status '/index.html?operation_mode=-substitute')"
check "the substitute folder's page" "<p>substitute page</p>" "$(body /substitute/page.html)"
check "the default module asked for there" "403" \
  "$(status '/substitute/page.html?operation_mode=-default')"
check_has "says why in the error log" \
  "tabloom: refused: operation_mode=-default asks for another resource mode than -substitute" \
  "$(cat "$ROOT/logs/error.log")"
check "the program's link stays root's" "$(id -un)" "$(stat -c %U "$ROOT/cgi-bin/tabloom")"

# Search words of a query without "=" arrive as program arguments (Apache does this; lighttpd
# does not): they must not become a batch invocation, whatever their escapes.
attack_space="-substitute+$ROOT/secret.html+$ROOT/out/a%20b.html"
body "/index.html?$attack_space" > /dev/null
attack_meta="-substitute+$ROOT/secret.html+$ROOT/out/a%3Bb.html"
body "/index.html?$attack_meta" > /dev/null
check "no file written through a decoded space or an escaped word" "" "$(ls "$ROOT/out")"
# Nor can a visitor name the program itself as its template.
# Nor can a URL of the program itself pass a denied page to it as its path info.
check "the program's URL does not run a denied page" "403 or 404" \
  "$(code=$(status /tabloom-cgi/tabloom/admin/panel.html)
     case "$code" in 403 | 404) echo "403 or 404" ;; *) echo "$code" ;; esac)"
check "the program is not a template" "404" "$(status "/tabloom-cgi/tabloom?$ROOT/cgi-bin/tabloom")"

# A form with a file input, as a browser posts it (multipart/form-data): its text fields, a
# repeated one, and the file, which the query records and keeps; the sender's "../" name is
# text only. A form whose template keeps nothing leaves nothing in the folder.
mkdir -m 0700 "$ROOT/uploads"
chown "$WEB_USER:$WEB_GROUP" "$ROOT/uploads"
sql "create table files (path varchar(300), name varchar(200))"
printf '%s%s' '<QUERY SQL="insert into files values ({FIELD FORMFIELD=doc}, {FIELD FORMFIELD=doc.name})" ' \
  'KEEPFILE=doc><p><FIELD FORMFIELD=title>|<FIELD FORMFIELD=tag JOIN=+>|<FIELD FORMFIELD=doc.name>|<FIELD FORMFIELD=doc.size></p>' \
  > "$ROOT/www/upload.html"
printf '<p><FIELD FORMFIELD=doc.size> bytes, not kept</p>' > "$ROOT/www/upload-only.html"
chmod 644 "$ROOT/www/upload.html" "$ROOT/www/upload-only.html"
printf 'line one\r\nline two\n' > "$ROOT/sent.txt"
post_file() {  # URL: posts the form with sent.txt as its file
  curl -sS --max-time 10 -F 'title=Trip & co' -F tag=a -F tag=b \
    -F "doc=@$ROOT/sent.txt;filename=../escaped.txt;type=text/plain" "http://127.0.0.1:$PORT$1"
}
check "a multipart form with a file" "<p>Trip &amp; co|a+b|../escaped.txt|19</p>" \
  "$(post_file /upload.html)"
saved=$(sql 'select path from files')
check "the recorded path is in the upload folder" "$ROOT/uploads/" "${saved%tabloom-upload-*}"
check "the kept file holds the bytes sent" "$(cat "$ROOT/sent.txt" | od -c)" "$(od -c < "$saved")"
check "it is the server user's, 0600" "$WEB_USER 600" "$(stat -c '%U %a' "$saved" 2>/dev/null)"
check "the sender's name made no file" "" "$(ls "$ROOT" | grep escaped || true)"
check "a form not kept" "<p>19 bytes, not kept</p>" "$(post_file /upload-only.html)"
check "leaves only the kept file" "$(basename "$saved")" "$(ls "$ROOT/uploads")"

if [ "$failures" -ne 0 ]; then
  echo "--- error log"; cat "$ROOT/logs/error.log"
  exit 1
fi
