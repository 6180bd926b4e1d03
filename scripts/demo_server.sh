# The example shop served on loopback, as a library for scripts/demo.sh and the end-to-end test
# of the site: the shop's SQLite database and its ODBC data source "Default" (project-local
# settings through ODBCINI and ODBCSYSINI, never /etc), a private Apache 2.4 that hands every
# *.html of examples/site to tabloom as a CGI program (or, with DEMO_MODE=fastcgi, to four
# tabloom FastCGI workers through mod_proxy_fcgi), and a mail sink for the order mail.
# Every process started here is recorded by its PID and stopped by demo_stop, and by nothing
# else.
#
#   source scripts/demo_server.sh
#   demo_init SOURCE_ROOT BINARY_DIR SERVER_ROOT PORT SMTP_PORT
#   demo_prepare [ACCESS_LOG]   # database, data source, CGI folder, httpd.conf
#   demo_start_sink && demo_start_workers && demo_start_apache
#   ...                         # requests to $DEMO_URL
#   demo_stop

# shellcheck source=scripts/server_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/server_common.sh"

# demo_init SOURCE_ROOT BINARY_DIR SERVER_ROOT PORT SMTP_PORT
demo_init() {
  DEMO_SOURCE=$1
  DEMO_BINARIES=$2
  DEMO_DIR=$3
  DEMO_PORT=$4
  DEMO_SMTP_PORT=$5
  DEMO_SITE=$DEMO_SOURCE/examples/site
  DEMO_URL=http://127.0.0.1:$DEMO_PORT
  DEMO_MAIL=$DEMO_DIR/mail
  DEMO_PIDS=()
  DEMO_TEMP_SERVE=""
  DEMO_MODE=${DEMO_MODE:-cgi}
  # Apache refuses to serve as root: when we are root, its children and the CGI program run
  # as www-data, and everything they read or write must be theirs to use.
  DEMO_SERVER_USER=""
  if [ "$(id -u)" -eq 0 ]; then DEMO_SERVER_USER=www-data; fi
}

# demo_test_init SOURCE_ROOT BINARY_DIR NAME: demo_init for a test, on two free loopback ports,
# the server root a new scratch folder SERVER_ROOT (/tmp/tabloom-NAME.XXXXXX).
# demo_test_finish stops what was started and removes the folder.
demo_test_init() {
  SERVER_ROOT=$(mktemp -d "/tmp/tabloom-$3.XXXXXX")
  chmod 755 "$SERVER_ROOT"
  demo_init "$1" "$2" "$SERVER_ROOT" "$(free_port)" "$(free_port)"
}
demo_test_finish() {
  demo_stop
  rm -rf "$SERVER_ROOT"
}

# demo_server_can PERMISSION PATH: whether the web server's user has test(1)'s PERMISSION
# (-r, -w, -x) on PATH.
demo_server_can() {
  if [ -z "$DEMO_SERVER_USER" ]; then
    test "$1" "$2"
  else
    runuser -u "$DEMO_SERVER_USER" -- test "$1" "$2" 2>/dev/null
  fi
}

# demo_create_database DB_FILE: the shop's schema and rows, the mail server pointed at the sink.
demo_create_database() {
  rm -f "$1" "$1-journal"
  sqlite3 "$1" < "$DEMO_SITE/schema.sql"
  sqlite3 "$1" "UPDATE shop SET mail_server = '127.0.0.1:$DEMO_SMTP_PORT';"
}

# demo_prepare [ACCESS_LOG]: the served tree and the Apache configuration. ACCESS_LOG is where
# Apache writes one line per request (a file; /dev/stdout shows them as they come).
demo_handler_lines() {
  if [ "$DEMO_MODE" = fastcgi ]; then
    cat <<CONF
# Every *.html is a template, served by tabloom's FastCGI workers (demo_start_workers) on the
# socket below; SCRIPT_FILENAME names the file. As with the CGI demo, a template that does not
# exist reaches tabloom too, and it says so.
<Directory "$DEMO_DOCROOT">
    ProxyFCGIBackendType GENERIC
    <FilesMatch "\.html\$">
        SetHandler "proxy:unix:$DEMO_SERVE/run/fastcgi.sock|fcgi://localhost"
    </FilesMatch>
</Directory>
CONF
    return
  fi
  cat <<CONF
# Every *.html is a template: Apache runs tabloom with PATH_TRANSLATED naming the file.
# "virtual": tabloom runs also for a template that does not exist, and says so.
# Of the CGI folder only the program is served: the error log there holds database messages,
# the mail files a visitor's form values.
ScriptAlias /cgi-bin/ "$DEMO_SERVE/cgi-bin/"
<Directory "$DEMO_SERVE/cgi-bin">
    Require all denied
    <Files "tabloom">
        Require all granted
    </Files>
</Directory>
Action tabloom-template /cgi-bin/tabloom virtual
AddHandler tabloom-template .html
CONF
}

demo_prepare() {
  local access_log=${1:-$DEMO_DIR/logs/access.log}
  mkdir -p "$DEMO_DIR"/{logs,run}
  rm -rf "$DEMO_DIR/run"/* "$DEMO_MAIL"

  # What the CGI program reads and writes lives under the server root, unless the web
  # server's user cannot reach it there (a checkout in a private home folder); then in a
  # private folder of its own, removed by demo_stop.
  DEMO_SERVE=$DEMO_DIR/serve
  if ! demo_server_can -x "$DEMO_DIR"; then
    DEMO_TEMP_SERVE=$(mktemp -d /tmp/tabloom-demo.XXXXXX)
    chmod 755 "$DEMO_TEMP_SERVE"
    DEMO_SERVE=$DEMO_TEMP_SERVE
  fi
  rm -rf "$DEMO_SERVE"/{cgi-bin,data,odbc,locks,mailer,run,www}
  mkdir -p "$DEMO_SERVE"/{cgi-bin,data,odbc,mailer,run}
  chmod 755 "$DEMO_SERVE" "$DEMO_SERVE"/{cgi-bin,data,odbc,mailer,run}

  # The CGI folder is the program's working directory under Apache: the site-wide
  # vendor_error.html is looked for there, and the error log and the mail message files are
  # written there. tabloom finds the mailer beside itself.
  cp "$DEMO_BINARIES/tabloom" "$DEMO_BINARIES/kelres.rc" "$DEMO_BINARIES/kelsub_res.rc" \
    "$DEMO_SERVE/cgi-bin/"
  if [ -x "$DEMO_BINARIES/blat" ]; then cp "$DEMO_BINARIES/blat" "$DEMO_SERVE/cgi-bin/"; fi
  cp "$DEMO_SITE/vendor_error.html" "$DEMO_SERVE/cgi-bin/"

  DEMO_DB=$DEMO_SERVE/data/shop.db
  demo_create_database "$DEMO_DB"
  write_sqlite_data_source "$DEMO_SERVE/odbc" "$DEMO_DB"
  # The lock folder must belong to the user tabloom runs as and be closed to everyone else.
  mkdir -m 0700 "$DEMO_SERVE/locks"
  if [ -n "$DEMO_SERVER_USER" ]; then
    # SQLite writes its journal beside the database: the folder must be writable too.
    chown -R "$DEMO_SERVER_USER:" "$DEMO_SERVE"/{cgi-bin,data,locks,mailer}
  fi
  chmod 644 "$DEMO_SERVE"/odbc/*.ini

  # The templates are served from the source tree, so an edited template shows at the next
  # reload; a copy when the web server's user cannot read them there.
  DEMO_DOCROOT=$DEMO_SITE
  if ! demo_server_can -r "$DEMO_SITE/index.html"; then
    DEMO_DOCROOT=$DEMO_SERVE/www
    cp -r "$DEMO_SITE" "$DEMO_DOCROOT"
    chmod -R a+rX "$DEMO_DOCROOT"
  fi

  DEMO_CONF=$DEMO_DIR/httpd.conf
  cat > "$DEMO_CONF" <<CONF
# Written by scripts/demo.sh for one run of the demo; rewritten by the next.
$(apache_conf_head "$DEMO_DIR" "$DEMO_DIR/run/httpd.pid" "$DEMO_DIR/logs/error.log" warn \
  "$DEMO_PORT" mpm_event cgid actions mime alias dir env authz_core proxy proxy_fcgi)
# The CGI daemon's socket: where the server's children, running as its user, reach it.
ScriptSock "$DEMO_SERVE/run/cgid.sock"
LogFormat "%>s %m %U%q" demo
CustomLog "$access_log" demo

DocumentRoot "$DEMO_DOCROOT"
DirectoryIndex index.html
<Directory />
    AllowOverride None
    Require all denied
</Directory>
<Directory "$DEMO_DOCROOT">
    Require all granted
</Directory>
# The database schema is not for visitors.
<Files "*.sql">
    Require all denied
</Files>

$(demo_handler_lines)

# The CGI program sees only what Apache passes on: the data source settings, the lock
# folder, and where the mailer keeps its server and sender (a folder the server's user owns).
SetEnv ODBCSYSINI "$DEMO_SERVE/odbc"
SetEnv ODBCINI "$DEMO_SERVE/odbc/odbc.ini"
SetEnv TABLOOM_LOCK_DIR "$DEMO_SERVE/locks"
SetEnv TABLOOM_BLAT_CONFIG "$DEMO_SERVE/mailer/blat.conf"
CONF
  "$APACHE_BIN" -t -f "$DEMO_CONF" 2>&1 | grep -v '^Syntax OK$' >&2 || true
}

# demo_start_sink: the mail sink, storing each message it receives as a file in the
# Maildir $DEMO_MAIL (new/).
demo_start_sink() {
  if port_in_use "$DEMO_SMTP_PORT"; then
    echo "port $DEMO_SMTP_PORT is in use; choose another with DEMO_SMTP_PORT" >&2
    return 1
  fi
  setsid "$SYSTEM_PYTHON" -m aiosmtpd -n -l "127.0.0.1:$DEMO_SMTP_PORT" \
    -c aiosmtpd.handlers.Mailbox "$DEMO_MAIL" > "$DEMO_DIR/logs/mail-sink.log" 2>&1 &
  local pid=$!
  DEMO_PIDS+=("$pid")
  wait_for_port "$DEMO_SMTP_PORT" "$pid" "the mail sink" || return 1
}

# demo_wait_for_mail: until a message is in $DEMO_MAIL/new (at most 5 s); the status says
# whether one is.
demo_wait_for_mail() {
  local _
  for _ in $(seq 1 100); do
    if [ -n "$(ls -A "$DEMO_MAIL/new" 2>/dev/null)" ]; then return 0; fi
    sleep 0.05
  done
  [ -n "$(ls -A "$DEMO_MAIL/new" 2>/dev/null)" ]
}

# demo_start_workers: with DEMO_MODE=fastcgi, four tabloom FastCGI workers on one socket, run by
# spawn-fcgi in the CGI folder (where the CGI program would run) with the settings the CGI
# program gets from Apache as their own environment. Nothing in CGI mode.
demo_start_workers() {
  [ "$DEMO_MODE" = fastcgi ] || return 0
  spawn_fastcgi_workers "$DEMO_SERVE/run/fastcgi.sock" 4 "$DEMO_SERVE/cgi-bin" \
    "$DEMO_SERVER_USER" "$DEMO_SERVER_USER" "$DEMO_SERVE/cgi-bin/tabloom" \
    ODBCSYSINI="$DEMO_SERVE/odbc" ODBCINI="$DEMO_SERVE/odbc/odbc.ini" \
    TABLOOM_LOCK_DIR="$DEMO_SERVE/locks" TABLOOM_BLAT_CONFIG="$DEMO_SERVE/mailer/blat.conf" || {
    echo "spawn-fcgi could not start the workers: $SPAWN_OUTPUT" >&2
    return 1
  }
  DEMO_PIDS+=("${SPAWNED_PIDS[@]}")
}

# demo_start_apache: Apache in the foreground of its own session (the prefork and event
# modules may signal their whole process group when they stop, which must not be ours).
demo_start_apache() {
  if port_in_use "$DEMO_PORT"; then
    echo "port $DEMO_PORT is in use; choose another with DEMO_PORT" >&2
    return 1
  fi
  setsid "$APACHE_BIN" -f "$DEMO_CONF" -DFOREGROUND &
  DEMO_APACHE_PID=$!
  DEMO_PIDS+=("$DEMO_APACHE_PID")
  if ! wait_for_port "$DEMO_PORT" "$DEMO_APACHE_PID" "Apache"; then
    cat "$DEMO_DIR/logs/error.log" >&2 2>/dev/null || true
    return 1
  fi
}

# demo_stop: ends every process started here, newest first, and removes their run files.
demo_stop() {
  local i
  for ((i = ${#DEMO_PIDS[@]} - 1; i >= 0; i--)); do stop_pids "${DEMO_PIDS[i]}"; done
  DEMO_PIDS=()
  rm -rf "$DEMO_DIR/run" "${DEMO_SERVE:-$DEMO_DIR/serve}/run"
  if [ -n "$DEMO_TEMP_SERVE" ]; then rm -rf "$DEMO_TEMP_SERVE"; fi
  DEMO_TEMP_SERVE=""
}
