#!/usr/bin/env bash
# End to end through FastCGI: the recipe conf/apache/tabloom-fastcgi.conf in a private Apache
# on loopback, with two tabloom workers started by spawn-fcgi on one socket, and the recipe
# conf/apache/tabloom-fcgid.conf in a third, whose workers mod_fcgid starts and replaces, next
# to a private Apache that runs the same site through CGI. Every response, status and content
# type included, must be the same through all three. Everything started here is stopped here,
# by PID.
set -euo pipefail
BINARY=$1
SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
. "$SOURCE_DIR/tests/e2e/site_common.sh"

# Three Apaches that went to the background, each by its PID file, then the workers and the
# scratch site.
SERVER_PID_FILE="$ROOT/run/fcgid.pid"
stop() {
  stop_pid_file "$ROOT"/run/{cgi,fcgi}.pid
  site_stop
}
trap stop EXIT

APACHE=$APACHE_BIN
MODULES=$APACHE_MODULES
for tool in "$APACHE" /usr/bin/spawn-fcgi /usr/bin/sqlite3; do
  if [ ! -x "$tool" ]; then
    echo "missing $tool (scripts/install-deps.sh installs it)"
    exit 1
  fi
done

site_program
# No Timeout: the driver's own wait for a locked database.
site_data_source 'create table visits (n integer, who varchar(40))' ""
mkdir -p "$ROOT"/{www/sub,cgi-work,fcgi-work,fcgid-work,run,logs,fcgid}

# The site: static pages, form fields and cookies, a query, a failing query, an unreadable
# template.
printf '<html>\n<body><p>static &amp; exact</p>\r\n</body>\n</html>' > "$ROOT/www/index.html"
printf '<A HREF="x?id={FIELD FORMFIELD=id}" T="{FIELD COOKIE=c}">' > "$ROOT/www/sub/fields.html"
printf '<QUERY SQL="insert into visits values ({n}, {FIELD FORMFIELD=who})"><p>stored</p>' \
  > "$ROOT/www/store.html"
printf '<QUERY SQL="select nothing from nowhere"><p>never</p>' > "$ROOT/www/broken.html"
printf '<ERRORPAGE FILE="%s/www/sorry.htm"><QUERY SQL="select nothing from nowhere">' "$ROOT" \
  > "$ROOT/www/own_error.html"
printf '<h1>Sorry</h1><ERRORTEXT>' > "$ROOT/www/sorry.htm"
printf '<p>hidden</p>' > "$ROOT/www/unreadable.html"
chmod 755 "$ROOT"/www "$ROOT"/www/sub
chmod 644 "$ROOT"/www/*.html "$ROOT"/www/*.htm "$ROOT"/www/sub/*.html
chmod 000 "$ROOT/www/unreadable.html"
mapped_file_site
chown "$WEB_USER:$WEB_GROUP" "$ROOT"/cgi-work "$ROOT"/fcgi-work "$ROOT"/run "$ROOT"/fcgid \
  "$ROOT"/fcgid-work

CGI_PORT=$(free_port)
FCGI_PORT=$(free_port)
FCGID_PORT=$(free_port)
common() {  # name, port
  apache_conf_head "$ROOT" "$ROOT/run/$1.pid" "$ROOT/logs/$1-error.log" warn "$2" \
    mpm_prefork mime dir authz_core env
  apache_document_root "$ROOT/www"
  apache_denied_folder "$ROOT/www/admin"
}
{
  common cgi "$CGI_PORT"
  cat <<CONF
LoadModule cgi_module         $MODULES/mod_cgi.so
LoadModule actions_module     $MODULES/mod_actions.so
LoadModule alias_module       $MODULES/mod_alias.so
ScriptAlias /cgi-bin/ "$ROOT/cgi-work/"
<Directory "$ROOT/cgi-work">
    Require all granted
    SetEnv ODBCSYSINI $ROOT/odbc
    SetEnv ODBCINI $ROOT/odbc/odbc.ini
    SetEnv TABLOOM_LOCK_DIR $ROOT/locks
    SetEnv TABLOOM_MAX_BODY 1000
</Directory>
<Directory "$ROOT/www">
    AddHandler tabloom-template .html
    Action tabloom-template /cgi-bin/tabloom
    DirectoryIndex index.html
</Directory>
CONF
} > "$ROOT/cgi.conf"
for work in cgi-work fcgid-work; do
  cp "$ROOT/bin/tabloom" "$ROOT/bin/kelres.rc" "$ROOT/bin/kelsub_res.rc" "$ROOT/$work/"
done
{
  common fcgi "$FCGI_PORT"
  cat <<CONF
LoadModule proxy_module       $MODULES/mod_proxy.so
LoadModule proxy_fcgi_module  $MODULES/mod_proxy_fcgi.so
SetEnv TABLOOM_MAX_BODY 1000
CONF
  # The recipe itself, on this site's folder and socket.
  recipe "$SOURCE_DIR/conf/apache/tabloom-fastcgi.conf" |
    sed -e "s|/run/tabloom/fastcgi.sock|$ROOT/run/fastcgi.sock|g"
} > "$ROOT/fcgi.conf"

{
  common fcgid "$FCGID_PORT"
  cat <<CONF
LoadModule fcgid_module       $MODULES/mod_fcgid.so
FcgidIPCDir "$ROOT/fcgid"
FcgidProcessTableFile "$ROOT/fcgid/table"
FcgidInitialEnv ODBCSYSINI $ROOT/odbc
FcgidInitialEnv ODBCINI $ROOT/odbc/odbc.ini
SetEnv TABLOOM_MAX_BODY 1000
CONF
  # The recipe itself, on this site's folder and program; mod_fcgid ends a worker after 10
  # requests, so that it has to start new ones. (mod_fcgid itself sometimes lets a request
  # wait some seconds for a worker it is about to start, hence the long time limits below.)
  recipe "$SOURCE_DIR/conf/apache/tabloom-fcgid.conf" |
    sed -e "s|$ROOT/cgi-bin/tabloom|$ROOT/fcgid-work/tabloom|g" \
      -e "s|FcgidMaxRequestsPerProcess 10000|FcgidMaxRequestsPerProcess 10|"
} > "$ROOT/fcgid.conf"

# tabloom's own pool of two workers on one socket, its master started by spawn-fcgi, as the
# recipe starts it.
SPAWN_POOL=2 spawn_fastcgi_workers "$ROOT/run/fastcgi.sock" 1 "$ROOT/fcgi-work" "$WEB_USER" \
  "$WEB_GROUP" "$ROOT/bin/tabloom" ODBCSYSINI="$ROOT/odbc" ODBCINI="$ROOT/odbc/odbc.ini" \
  TABLOOM_LOCK_DIR="$ROOT/locks"
WORKER_PIDS=("${SPAWNED_PIDS[@]}")
if [ "${#WORKER_PIDS[@]}" -ne 1 ]; then echo "spawn-fcgi: $SPAWN_OUTPUT"; exit 1; fi
MASTER=${WORKER_PIDS[0]}
# The pool's workers, the master's children (bounded wait for COUNT of them, none of OLD).
pool_workers() {  # count [old PIDs...]
  local count=$1 _ now fresh pid
  shift
  for _ in $(seq 1 400); do
    now=$(cat "/proc/$MASTER/task/$MASTER/children" 2>/dev/null || true)
    fresh=yes
    for pid in "$@"; do [[ " $now " == *" $pid "* ]] && fresh=no; done
    if [ "$(wc -w <<< "$now")" -eq "$count" ] && [ "$fresh" = yes ]; then break; fi
    sleep 0.05
  done
  echo $now
}
read -r -a FIRST_WORKERS <<< "$(pool_workers 2)"
check "the pool's master keeps two workers" "2" "${#FIRST_WORKERS[@]}"

apache_start "$ROOT/cgi.conf"
CGI_PORT=$APACHE_PORT
apache_start "$ROOT/fcgi.conf"
FCGI_PORT=$APACHE_PORT
apache_start "$ROOT/fcgid.conf"
FCGID_PORT=$APACHE_PORT
for port in "$CGI_PORT" "$FCGI_PORT" "$FCGID_PORT"; do wait_for_port "$port"; done

# Status, content type and body of one request; curl's arguments after the port.
fetch() {
  local port=$1 path=$2
  shift 2
  local body
  body=$(mktemp "$ROOT/body.XXXXXX")
  local head
  head=$(curl -sS --max-time 60 -o "$body" -w '%{http_code} %{content_type}' "$@" \
    "http://127.0.0.1:$port$path")
  printf '%s\n' "$head"
  cat "$body"
  echo .
  rm -f "$body"
}
same() {  # name, path, curl arguments...
  local name=$1
  shift
  local cgi fcgi fcgid
  cgi=$(fetch "$CGI_PORT" "$@")
  fcgi=$(fetch "$FCGI_PORT" "$@")
  fcgid=$(fetch "$FCGID_PORT" "$@")
  check "$name: same as CGI (mod_proxy_fcgi)" "$cgi" "$fcgi"
  check "$name: same as CGI (mod_fcgid)" "$cgi" "$fcgid"
  case "$cgi" in
    "200 "*|"404 "*|"413 "*|"500 "*) ;;
    *) check "$name: a response" "200, 404, 413 or 500" "$(echo "$cgi" | head -1)" ;;
  esac
}

same "static page byte for byte" /index.html
same "directory index" /
same "form field and cookie" "/sub/fields.html?id=7" -b "c=chocolate"
same "a posted form" /sub/fields.html -b "c=x" -d "id=posted"
same "a body beyond TABLOOM_MAX_BODY" /sub/fields.html -d "id=$(head -c 2000 /dev/zero | tr '\0' x)"
same "a missing file: the web server's 404" /missing.html
same "a template www-data cannot read" /unreadable.html
same "the template's own error page" /own_error.html
same "the built-in error page" /broken.html
same "a query" "/store.html?n=1&who=J%C3%B6rg%27s"
for port in "$CGI_PORT" "$FCGI_PORT" "$FCGID_PORT"; do mapped_file_checks "$port"; done
logs=""
for work in cgi-work fcgi-work fcgid-work; do
  [ -s "$ROOT/$work/tabloom_errors.txt" ] && logs="$logs $work"
done
check "the built-in page's error log, in each working folder" " cgi-work fcgi-work fcgid-work" "$logs"
# Each failure's one line reaches the server's error log, through each module.
for conf in cgi fcgi fcgid; do
  check_has "the failure's line in the $conf error log" "Z $ROOT/www/broken.html:1: code 0: " \
    "$(grep -o "tabloom: [0-9-]*T[0-9:]*Z $ROOT/www/broken.html:1: code 0: " \
      "$ROOT/logs/$conf-error.log" | head -n 1)"
done
# The two recipes' working folders are no folders of the site.
working_files_hidden / "$ROOT/fcgi-work" "$FCGI_PORT"
working_files_hidden / "$ROOT/fcgid-work" "$FCGID_PORT"
check "all three stored the visitor's text as data" "3 Jörg's" \
  "$(sqlite3 -separator " " "$ROOT/data/site.db" "select count(*), min(who) from visits")"

# Many requests at once through the two workers: every one served, the same workers throughout.
seq 1 200 | xargs -P 8 -I{} curl -sS --max-time 20 -o /dev/null -w '%{http_code}\n' \
  "http://127.0.0.1:$FCGI_PORT/store.html?n={}&who=load" > "$ROOT/codes.txt"
check "200 concurrent requests all served" "200 200" "$(sort "$ROOT/codes.txt" | uniq -c | awk '{print $1, $2}')"
check "every one stored" "200" "$(sqlite3 "$ROOT/data/site.db" "select count(*) from visits where who = 'load'")"
check "the same two workers served them all" "${FIRST_WORKERS[*]}" "$(pool_workers 2)"

# 200 requests of index.html, 8 at a time, their status codes into the file $1; the command
# after it runs while they are under way.
under_load() {  # codes-file, command...
  local codes=$1 load
  shift
  seq 1 200 | xargs -P 8 -I{} curl -sS --max-time 20 -o /dev/null -w '%{http_code}\n' \
    "http://127.0.0.1:$FCGI_PORT/index.html?n={}" > "$codes" &
  load=$!
  sleep 0.2
  "$@"
  wait "$load"
}

# SIGHUP to the master under load: every worker replaced, one by one, and no request lost.
under_load "$ROOT/hup-codes.txt" kill -HUP "$MASTER"
check "200 requests while the workers are replaced all served" "200 200" \
  "$(sort "$ROOT/hup-codes.txt" | uniq -c | awk '{print $1, $2}')"
read -r -a NEW_WORKERS <<< "$(pool_workers 2 "${FIRST_WORKERS[@]}")"
check "two new workers after SIGHUP" "2" "${#NEW_WORKERS[@]}"

# A worker killed under load: the master starts another; only the request it served is lost.
under_load "$ROOT/kill-codes.txt" kill -KILL "${NEW_WORKERS[0]}"
served=$(grep -c '^200$' "$ROOT/kill-codes.txt" || true)
check "at most the killed worker's request lost" "yes" "$([ "$served" -ge 199 ] && echo yes || echo "no: $served")"
check "the master replaced the killed worker" "2" \
  "$(read -r -a w <<< "$(pool_workers 2 "${NEW_WORKERS[0]}")"; echo "${#w[@]}")"

# Workers ended after 10 requests each: mod_fcgid starts others, and no request is lost.
seq 1 40 | xargs -P 4 -I{} curl -sS --max-time 60 -o /dev/null -w '%{http_code}\n' \
  "http://127.0.0.1:$FCGID_PORT/store.html?n={}&who=fcgid" > "$ROOT/fcgid-codes.txt"
check "40 requests over workers that end after 10" "40 200" \
  "$(sort "$ROOT/fcgid-codes.txt" | uniq -c | awk '{print $1, $2}')"
check "every one stored" "40" "$(sqlite3 "$ROOT/data/site.db" "select count(*) from visits where who = 'fcgid'")"

if [ "$failures" -ne 0 ]; then
  for conf in cgi fcgi fcgid; do echo "--- $conf error log"; cat "$ROOT/logs/$conf-error.log"; done
  exit 1
fi
echo "all FastCGI end-to-end checks passed"
