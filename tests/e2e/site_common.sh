# shellcheck shell=bash
# Sourced by the web server tests: a scratch site served through a shipped recipe, with a
# SQLite data source "Default" that the server's user can write, and the checks they share.
# The caller sets BINARY (the built tabloom) and SOURCE_DIR, records what it starts in
# SERVER_PID, SERVER_PID_FILE and WORKER_PIDS, and sets site_stop as its EXIT trap (or calls it
# from its own).

# shellcheck source=tests/e2e/checks.sh
. "$SOURCE_DIR/tests/e2e/checks.sh"
# shellcheck source=scripts/server_common.sh
. "$SOURCE_DIR/scripts/server_common.sh"
LIGHTTPD=/usr/sbin/lighttpd

BUILD_DIR=$(dirname "$BINARY")
ROOT=$(mktemp -d /tmp/tabloom-e2e.XXXXXX)
chmod 755 "$ROOT"

# KEEP=1 leaves the scratch site for a look after a failure.
site_cleanup() { [ -n "${KEEP:-}" ] || rm -rf "$ROOT"; }

# What the test started, each stopped by its PID: a server in the foreground (SERVER_PID), one
# that went to the background (its PID file SERVER_PID_FILE), FastCGI workers (WORKER_PIDS);
# then the scratch site goes.
SERVER_PID=""
SERVER_PID_FILE=""
WORKER_PIDS=()
site_stop() {
  if [ -n "$SERVER_PID" ]; then stop_pids "$SERVER_PID"; fi
  if [ -n "$SERVER_PID_FILE" ]; then stop_pid_file "$SERVER_PID_FILE"; fi
  stop_pids "${WORKER_PIDS[@]}"
  site_cleanup
}

# start_lighttpd: a private lighttpd on a free loopback port (PORT) with the recipe made into
# $ROOT/tabloom.conf, its error log in logs/. In the foreground, so that its PID is ours to stop
# (SERVER_PID); the program's standard error (where a log that cannot be written is reported)
# arrives on lighttpd's, in logs/stderr.log.
start_lighttpd() {
  local user_lines=""
  if [ "$(id -u)" -eq 0 ]; then
    user_lines=$'server.username = "www-data"\nserver.groupname = "www-data"'
  fi
  PORT=$(free_port)
  cat > "$ROOT/lighttpd.conf" <<CONF
server.document-root = "$ROOT/www"
server.bind          = "127.0.0.1"
server.port          = $PORT
server.errorlog      = "$ROOT/logs/error.log"
$user_lines
index-file.names     = ( "index.html" )
mimetype.assign      = ( ".html" => "text/html", ".txt" => "text/plain" )
server.modules       = ( "mod_access" )
\$HTTP["url"] =~ "^/admin/" { url.access-deny = ( "" ) }
include "$ROOT/tabloom.conf"
CONF
  "$LIGHTTPD" -tt -f "$ROOT/lighttpd.conf"
  "$LIGHTTPD" -D -f "$ROOT/lighttpd.conf" 2> "$ROOT/logs/stderr.log" &
  SERVER_PID=$!
  wait_for_port "$PORT" "$SERVER_PID" lighttpd
}

# The recipe with its example paths replaced by the scratch site's, and the commented lines
# that name other ODBC files switched on: exactly the shipped file otherwise.
recipe() {  # recipe-file
  sed -e "s#/var/lib/tabloom/cgi-bin#$ROOT/cgi-bin#g" \
      -e "s#/var/lib/tabloom/locks#$ROOT/locks#g" \
      -e "s#/var/lib/tabloom/mail#$ROOT/mail#g" \
      -e "s#/var/www/html#$ROOT/www#g" \
      -e "s#/usr/local/bin/tabloom#$ROOT/bin/tabloom#g" \
      -e "s@^\\( *\\)#SetEnv ODBCSYSINI /etc/tabloom@\\1SetEnv ODBCSYSINI $ROOT/odbc@" \
      -e "s@^\\( *\\)#SetEnv ODBCINI /etc/tabloom/odbc.ini@\\1SetEnv ODBCINI $ROOT/odbc/odbc.ini@" \
      -e "s@^\\( *\\)#\"ODBCSYSINI\" => \"/etc/tabloom\",@\\1\"ODBCSYSINI\" => \"$ROOT/odbc\",@" \
      -e "s@^\\( *\\)#\"ODBCINI\" => \"/etc/tabloom/odbc.ini\",@\\1\"ODBCINI\" => \"$ROOT/odbc/odbc.ini\",@" \
      "$1"
}

# site_program: the program with its modules and its mailer beside it in bin/, the lock folder
# as make install makes it and the mailer's folder as the recipes make it.
site_program() {
  mkdir -p "$ROOT"/{bin,locks,mail}
  cp "$BINARY" "$ROOT/bin/tabloom"
  cp "$BUILD_DIR/blat" "$ROOT/bin/blat"
  cp "$SOURCE_DIR"/resources/kelres.rc "$SOURCE_DIR"/resources/kelsub_res.rc "$ROOT/bin/"
  chmod 755 "$ROOT"/bin "$ROOT"/bin/tabloom "$ROOT"/bin/blat
  chmod 644 "$ROOT"/bin/*.rc
  chown "$WEB_USER:$WEB_GROUP" "$ROOT/locks" "$ROOT/mail" && chmod 700 "$ROOT/locks" "$ROOT/mail"
}

# site_data_source SQL [TIMEOUT_MS]: the data source "Default" in odbc/ on data/site.db, which
# SQL makes; TIMEOUT_MS as write_sqlite_data_source takes it. SQLite writes its journal beside
# the database: the folder is the server user's too.
site_data_source() {
  mkdir -p "$ROOT"/{odbc,data}
  chmod 755 "$ROOT/odbc"
  write_sqlite_data_source "$ROOT/odbc" "$ROOT/data/site.db" "${@:2}"
  sqlite3 "$ROOT/data/site.db" "$1"
  chown -R "$WEB_USER:$WEB_GROUP" "$ROOT/data"
  chmod 644 "$ROOT"/odbc/*.ini
}

# The program, the data source, and the templates: static pages and what the engine does today
# (queries with form references, error pages by code).
make_site() {
  mkdir -p "$ROOT"/{www/sub,www/own,out}
  chmod 755 "$ROOT"/www "$ROOT"/www/sub
  site_program
  site_data_source "create table visits (who varchar(80));"

  printf '<html>\n<body><p>static &amp; exact</p>\r\n</body>\n</html>' > "$ROOT/www/index.html"
  printf '<p>in a sub-folder</p>' > "$ROOT/www/sub/page.html"
  printf '<p>secret</p>' > "$ROOT/secret.html"
  printf '<QUERY SQL="insert into visits (who) values ({FIELD FORMFIELD=who})"><p>thanks</p>' \
    > "$ROOT/www/visit.html"
  printf '<h1>Nothing found</h1>' > "$ROOT/www/none.html"
  # A mail to a port where nothing listens: the mailer stores its settings, then fails.
  MAIL_PORT=$(free_port)
  printf '<NOTIFY SERVER=127.0.0.1:%s SENDER=bot@example.test RECIPIENT=a@example.test \
MESSAGE=hello><p>mailed</p>' "$MAIL_PORT" > "$ROOT/www/mail.html"
  cp "$ROOT/www/mail.html" "$ROOT/www/own/mail.html"
  printf '%s%s' '<ERRORPAGE CODE=100 ROOTFILE="/none.html">' \
    '<QUERY SQL="select who from visits where who = {FIELD FORMFIELD=who}"><p>found</p>' \
    > "$ROOT/www/lookup.html"
  # A failing statement and no page of the site's own: the built-in page, and the error log in
  # the program's working folder. own/ is writable by the server's user, for a server that
  # runs the program in the template's folder.
  printf '<QUERY SQL="select nothing from nowhere"><p>never</p>' > "$ROOT/www/broken.html"
  cp "$ROOT/www/broken.html" "$ROOT/www/own/broken.html"
  chown "$WEB_USER:$WEB_GROUP" "$ROOT/www/own"
  # A template the server can see but the program cannot read.
  printf '<p>unreadable</p>' > "$ROOT/www/unreadable.html"
  chmod 644 "$ROOT"/www/*.html "$ROOT"/www/sub/*.html "$ROOT"/www/own/*.html
  chmod 600 "$ROOT/www/unreadable.html"
  # The visitor-chosen output folder is writable by the server's user, so a successful attack
  # would show.
  chmod 777 "$ROOT/out"
  mapped_file_site
}

# make_cgi_folder: the program folder as the recipes make it, $ROOT/cgi-bin: root's, the
# server's group may add files, sticky; the program a link to the installed binary. Run by
# another user, the folder stays that user's.
make_cgi_folder() {
  mkdir -p "$ROOT/cgi-bin"
  chown "root:$WEB_GROUP" "$ROOT/cgi-bin" 2>/dev/null || chown "$WEB_USER:$WEB_GROUP" "$ROOT/cgi-bin"
  chmod 1770 "$ROOT/cgi-bin"
  ln -s "$ROOT/bin/tabloom" "$ROOT/cgi-bin/tabloom"
}

body() { curl -sS --max-time 10 "http://127.0.0.1:$PORT$1"; }
# working_files_hidden URL_FOLDER WORK_FOLDER [PORT]: a mail message file and an error log (and
# the log's temporary name) put in the program's working folder are not served under
# URL_FOLDER, the folder a visitor would ask for them in: 403 or 404, never their text; the
# same for a name with an escaped letter.
working_files_hidden() {
  local url=$1 work=$2 port=${3:-$PORT} name path answer code
  local marker="not-for-visitors-$$"
  for name in notify-4242-0123456789abcdef.txt tabloom_errors.txt tabloom_errors.txt.Ab12Cd; do
    printf '%s in %s\n' "$marker" "$name" > "$work/$name"
    chmod 644 "$work/$name"
  done
  for path in notify-4242-0123456789abcdef.txt tabloom_errors.txt tabloom_errors.txt.Ab12Cd \
      %6Eotify-4242-0123456789abcdef.txt tabloom_error%73.txt; do
    answer=$(curl -sS --path-as-is --max-time 10 -w '\n%{http_code}' \
      "http://127.0.0.1:$port$url$path")
    code=${answer##*$'\n'}
    case "$code" in 403 | 404) code="403 or 404" ;; esac
    check "$url$path is not served" "403 or 404" "$code"
    [[ "$answer" != *"$marker"* ]] || check "$url$path: its text is not shown" "" "$answer"
  done
  rm -f "$work"/notify-4242-0123456789abcdef.txt "$work"/tabloom_errors.txt.Ab12Cd
}
# mapped_file_site: files that path info after a template's URL path could name, each with a
# text that must never reach a visitor that way: an upload, a page in admin/ (which the
# caller's server configuration denies), an editor's backup of a page.
mapped_file_site() {
  mkdir -p "$ROOT/www/uploads" "$ROOT/www/admin"
  chmod 755 "$ROOT/www/uploads" "$ROOT/www/admin"
  printf '<p>UPLOADED-TEXT</p>' > "$ROOT/www/uploads/avatar.txt"
  printf '<p>ADMIN-ONLY</p>' > "$ROOT/www/admin/panel.html"
  printf '<p>BACKUP-COPY</p>' > "$ROOT/www/page.html~"
  chmod 644 "$ROOT/www/uploads/avatar.txt" "$ROOT/www/admin/panel.html" "$ROOT/www/page.html~"
}
# mapped_file_checks [PORT]: the template is the file the web server mapped and authorised: a
# URL with path info after a template's gives 404, never the text of the file the path info
# names (an upload run as a template, a denied page, a backup).
mapped_file_checks() {
  local port=${1:-$PORT} path answer code
  check "the denied page asked for directly" "403" "$(curl -sS --max-time 10 -o /dev/null \
    -w '%{http_code}' "http://127.0.0.1:$port/admin/panel.html")"
  for path in /index.html/uploads/avatar.txt /index.html/admin/panel.html /index.html/page.html~ \
      /sub/page.html/../admin/panel.html '/index.html/admin/panel.html?id=1'; do
    answer=$(curl -sS --max-time 10 -w '\n%{http_code}' "http://127.0.0.1:$port$path")
    code=${answer##*$'\n'}
    check "$path: 404" "404" "$code"
    case "$answer" in
      *UPLOADED-TEXT* | *ADMIN-ONLY* | *BACKUP-COPY*)
        check "$path: no other file's text" "" "$answer" ;;
    esac
  done
}
status() { curl -sS --max-time 10 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT$1"; }
sql() { sqlite3 "$ROOT/data/site.db" "$1"; }

# The checks both servers pass. $1 is a failing template's URL, $2 the folder its error log
# goes to: the program's working folder (Apache: the CGI folder; lighttpd: the template's own).
site_checks() {
  local index
  index=$(cat "$ROOT/www/index.html"; echo .)
  check "static page byte for byte" "$index" "$(body /index.html; echo .)"
  check "directory index" "$index" "$(body /; echo .)"
  check "a template in a sub-folder" "<p>in a sub-folder</p>" "$(body /sub/page.html)"
  check "content type" "text/html" \
    "$(curl -sS --max-time 10 -o /dev/null -w '%{content_type}' "http://127.0.0.1:$PORT/index.html")"

  # Form values from the query string and from a posted body reach the statement.
  check "GET with a query string" "<p>thanks</p>" "$(body '/visit.html?who=J%C3%B6rg')"
  check "POST form" "<p>thanks</p>" \
    "$(curl -sS --max-time 10 -d 'who=Ann+%26+Bo' "http://127.0.0.1:$PORT/visit.html")"
  check "both rows stored as sent" $'Ann & Bo\nJörg' "$(sql 'select who from visits order by who')"
  check "the lock file is in the recipe's lock folder" "$WEB_USER" \
    "$(stat -c %U "$ROOT/locks/n-default" 2>/dev/null || echo missing)"

  # The template's error page for code 100 is content: status 200.
  check "a row found" "<p>found</p>" "$(body '/lookup.html?who=Ann+%26+Bo')"
  check "error page for code 100" "<h1>Nothing found</h1>" "$(body '/lookup.html?who=nobody')"
  check "its status" "200" "$(status '/lookup.html?who=nobody')"

  # The built-in page, and the log in the program's working folder.
  check_has "built-in database error page" "Database Access Error" "$(body "$1")"
  check "its status" "500" "$(status "$1")"
  check_has "the error log in $2" "nowhere" "$(cat "$2/tabloom_errors.txt" 2>/dev/null)"

  # The mailer keeps its settings where the recipe's TABLOOM_BLAT_CONFIG says: the home of the
  # server's user is no place it may write, and without it no mail would leave.
  # The page beside the failing one, whose folder is the program's working folder or not.
  check "a page that mails" "<p>mailed</p>" "$(body "${1%/*}/mail.html")"
  check "the mailer's settings where the recipe puts them" "server=127.0.0.1:$MAIL_PORT" \
    "$(grep '^server=' "$ROOT/mail/blat.conf" 2>/dev/null || echo missing)"
  check "they belong to the server's user" "$WEB_USER" \
    "$(stat -c %U "$ROOT/mail/blat.conf" 2>/dev/null || echo missing)"
  check "no message file left in $2" "" "$(ls "$2" | grep '^notify-' || true)"

  check "a missing template" "404" "$(status /missing.html)"
  if [ "$(id -u)" -eq 0 ]; then
    check "a template the program cannot read" "404" "$(status /unreadable.html)"
    check_has "says which" "The template file $ROOT/www/unreadable.html could not be opened" \
      "$(body /unreadable.html)"
  fi
  check "search words of a query never make a batch run" "$index" \
    "$(body "/index.html?-substitute+$ROOT/secret.html+$ROOT/out/x.html"; echo .)"
  check "no file written by the visitor" "" "$(ls "$ROOT/out")"
  mapped_file_checks
}
