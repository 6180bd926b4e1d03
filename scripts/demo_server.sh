# The example shop served on loopback, as a library for scripts/demo.sh and the end-to-end test
# of the site: the shop's SQLite database and its ODBC data source "Default" (project-local
# settings through ODBCINI and ODBCSYSINI, never /etc), a private Apache 2.4 that hands every
# *.html of examples/site to tabloom as a CGI program, and a mail sink for the order mail.
# Every process started here is recorded by its PID and stopped by demo_stop, and by nothing
# else.
#
#   source scripts/demo_server.sh
#   demo_init SOURCE_ROOT BINARY_DIR SERVER_ROOT PORT SMTP_PORT
#   demo_prepare [ACCESS_LOG]   # database, data source, CGI folder, httpd.conf
#   demo_start_sink && demo_start_apache
#   ...                         # requests to $DEMO_URL
#   demo_stop

APACHE_BIN=/usr/sbin/apache2
APACHE_MODULES=/usr/lib/apache2/modules
# Debian's python3, which sees the packaged aiosmtpd whatever python3 comes first on PATH.
SYSTEM_PYTHON=/usr/bin/python3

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
  # Apache refuses to serve as root: when we are root, its children and the CGI program run
  # as www-data, and everything they read or write must be theirs to use.
  DEMO_SERVER_USER=""
  if [ "$(id -u)" -eq 0 ]; then DEMO_SERVER_USER=www-data; fi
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

# demo_port_in_use PORT
demo_port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# demo_free_port: a loopback port that nothing listens on now.
demo_free_port() {
  "$SYSTEM_PYTHON" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# demo_create_database DB_FILE: the shop's schema and rows, the mail server pointed at the sink.
demo_create_database() {
  rm -f "$1" "$1-journal"
  sqlite3 "$1" < "$DEMO_SITE/schema.sql"
  sqlite3 "$1" "UPDATE shop SET mail_server = '127.0.0.1:$DEMO_SMTP_PORT';"
}

# demo_write_data_source FOLDER DB_FILE: odbcinst.ini and odbc.ini with the data source
# "Default" on DB_FILE. ODBCSYSINI names the folder, ODBCINI the file.
demo_write_data_source() {
  cat > "$1/odbcinst.ini" <<INI
[SQLite3]
Driver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so
INI
  cat > "$1/odbc.ini" <<INI
[Default]
Driver=SQLite3
Database=$2
Timeout=5000
INI
}

# demo_prepare [ACCESS_LOG]: the served tree and the Apache configuration. ACCESS_LOG is where
# Apache writes one line per request (a file; /dev/stdout shows them as they come).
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
  demo_write_data_source "$DEMO_SERVE/odbc" "$DEMO_DB"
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

  local user_lines=""
  if [ -n "$DEMO_SERVER_USER" ]; then
    user_lines="User $DEMO_SERVER_USER
Group $DEMO_SERVER_USER"
  fi
  DEMO_CONF=$DEMO_DIR/httpd.conf
  cat > "$DEMO_CONF" <<CONF
# Written by scripts/demo.sh for one run of the demo; rewritten by the next.
ServerRoot "$DEMO_DIR"
DefaultRuntimeDir "$DEMO_DIR/run"
PidFile "$DEMO_DIR/run/httpd.pid"
ErrorLog "$DEMO_DIR/logs/error.log"
LogLevel warn
Listen 127.0.0.1:$DEMO_PORT
ServerName 127.0.0.1
LoadModule mpm_event_module  $APACHE_MODULES/mod_mpm_event.so
LoadModule cgid_module       $APACHE_MODULES/mod_cgid.so
LoadModule actions_module    $APACHE_MODULES/mod_actions.so
LoadModule mime_module       $APACHE_MODULES/mod_mime.so
LoadModule alias_module      $APACHE_MODULES/mod_alias.so
LoadModule dir_module        $APACHE_MODULES/mod_dir.so
LoadModule env_module        $APACHE_MODULES/mod_env.so
LoadModule authz_core_module $APACHE_MODULES/mod_authz_core.so
$user_lines
# The CGI daemon's socket: where the server's children, running as its user, reach it.
ScriptSock "$DEMO_SERVE/run/cgid.sock"
LogFormat "%>s %m %U%q" demo
CustomLog "$access_log" demo
TypesConfig /etc/mime.types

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

# The CGI program sees only what Apache passes on: the data source settings, the lock
# folder, and where the mailer keeps its server and sender (a folder the server's user owns).
SetEnv ODBCSYSINI "$DEMO_SERVE/odbc"
SetEnv ODBCINI "$DEMO_SERVE/odbc/odbc.ini"
SetEnv TABLOOM_LOCK_DIR "$DEMO_SERVE/locks"
SetEnv TABLOOM_BLAT_CONFIG "$DEMO_SERVE/mailer/blat.conf"
CONF
  "$APACHE_BIN" -t -f "$DEMO_CONF" 2>&1 | grep -v '^Syntax OK$' >&2 || true
}

# demo_wait_for_port PORT PID NAME: until PORT answers (at most 10 s), or PID has ended.
demo_wait_for_port() {
  local i
  for i in $(seq 1 200); do
    if demo_port_in_use "$1"; then return 0; fi
    if ! kill -0 "$2" 2>/dev/null; then
      echo "$3 ended before it listened on 127.0.0.1:$1" >&2
      return 1
    fi
    sleep 0.05
  done
  echo "$3 did not listen on 127.0.0.1:$1 within 10 s" >&2
  return 1
}

# demo_start_sink: the mail sink, storing each message it receives as a file in the
# Maildir $DEMO_MAIL (new/).
demo_start_sink() {
  if demo_port_in_use "$DEMO_SMTP_PORT"; then
    echo "port $DEMO_SMTP_PORT is in use; choose another with DEMO_SMTP_PORT" >&2
    return 1
  fi
  setsid "$SYSTEM_PYTHON" -m aiosmtpd -n -l "127.0.0.1:$DEMO_SMTP_PORT" \
    -c aiosmtpd.handlers.Mailbox "$DEMO_MAIL" > "$DEMO_DIR/logs/mail-sink.log" 2>&1 &
  local pid=$!
  DEMO_PIDS+=("$pid")
  demo_wait_for_port "$DEMO_SMTP_PORT" "$pid" "the mail sink" || return 1
}

# demo_start_apache: Apache in the foreground of its own session (the prefork and event
# modules may signal their whole process group when they stop, which must not be ours).
demo_start_apache() {
  if demo_port_in_use "$DEMO_PORT"; then
    echo "port $DEMO_PORT is in use; choose another with DEMO_PORT" >&2
    return 1
  fi
  setsid "$APACHE_BIN" -f "$DEMO_CONF" -DFOREGROUND &
  DEMO_APACHE_PID=$!
  DEMO_PIDS+=("$DEMO_APACHE_PID")
  if ! demo_wait_for_port "$DEMO_PORT" "$DEMO_APACHE_PID" "Apache"; then
    cat "$DEMO_DIR/logs/error.log" >&2 2>/dev/null || true
    return 1
  fi
}

# demo_stop: ends every process started here, newest first, and removes their run files.
demo_stop() {
  local i pid
  for ((i = ${#DEMO_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${DEMO_PIDS[i]}
    kill -TERM "$pid" 2>/dev/null || continue
    # Apache's event module takes up to two seconds to let its children go.
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
    wait "$pid" 2>/dev/null || true
  done
  DEMO_PIDS=()
  rm -rf "$DEMO_DIR/run" "${DEMO_SERVE:-$DEMO_DIR/serve}/run"
  if [ -n "$DEMO_TEMP_SERVE" ]; then rm -rf "$DEMO_TEMP_SERVE"; fi
  DEMO_TEMP_SERVE=""
}
