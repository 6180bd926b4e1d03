#!/usr/bin/env bash
# load_test.sh <tabloom binary> [seconds]: concurrent requests through a private Apache on
# loopback, on a page whose transaction block counts each request, in SQLite and (when the
# TABLOOM_PG_* variables of scripts/with-postgres.sh are set) in PostgreSQL.
#
# CLIENTS clients (8) each request the page in a loop for the given seconds (5; the benchmark
# runs 30), every request bounded by curl --max-time. It passes when every response was the
# page, the counter equals the number of those responses, the block's two statements agree
# (the counter and the rows it inserted, per client too), and the CGI working folder holds
# nothing but what was put there (no error log, no temporary or message file). It prints a
# table with the requests per second. Apache and everything else it starts are stopped by
# their PIDs.
set -euo pipefail
BINARY=$(readlink -f "$1")
SECONDS_TO_RUN=${2:-5}
CLIENTS=${CLIENTS:-8}
BUILD_DIR=$(dirname "$BINARY")
SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/server_common.sh
. "$SOURCE_DIR/scripts/server_common.sh"

ROOT=$(mktemp -d /tmp/tabloom-load.XXXXXX)
PIDFILE="$ROOT/run/httpd.pid"
client_pids=()
stop() {
  for pid in "${client_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  stop_pid_file "$PIDFILE"
  if [ -n "${PG_TABLE:-}" ]; then
    pg_sql "drop table if exists ${PG_TABLE}_counter, ${PG_TABLE}_hits" >/dev/null 2>&1 || true
  fi
  rm -rf "$ROOT"
}
trap stop EXIT

# Apache runs CGI programs as WEB_USER: what they read must be readable by it, and the database
# folder and the lock folder belong to it.
mkdir -p "$ROOT"/{www,cgi-bin,run,logs,odbc,db,locks,clients}
cp "$BINARY" "$BUILD_DIR"/kelres.rc "$ROOT/cgi-bin/"
chmod 755 "$ROOT" "$ROOT"/www "$ROOT"/cgi-bin "$ROOT"/odbc "$ROOT/cgi-bin/tabloom"
chmod 644 "$ROOT"/cgi-bin/kelres.rc
chmod 700 "$ROOT/locks"

SQLITE_DB="$ROOT/db/load.db"
sqlite3 "$SQLITE_DB" "create table counter (id integer primary key, n integer not null);
  insert into counter values (1, 0); create table hits (client varchar(16) not null);"
chown -R "$WEB_USER" "$ROOT/db" "$ROOT/locks" "$ROOT/cgi-bin"
chmod 700 "$ROOT/db"

cat > "$ROOT/odbc/odbcinst.ini" <<INI
[SQLite3]
Driver=$SQLITE_ODBC_DRIVER

[PostgreSQL Unicode]
Driver=/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so
INI
# Timeout: the block's lock already serializes the writers; a wait in SQLite itself would be
# a fault, and five seconds make it a failed request instead of a hung one.
cat > "$ROOT/odbc/odbc.ini" <<INI
[LoadSqlite]
Driver=SQLite3
Database=$SQLITE_DB
Timeout=5000
INI

# The page: one block, two statements. Every request that shows the page has committed both.
page() {  # data source attributes, file
  # One line: the text between the operation tags stays in the page.
  printf '%s' "<TRANSACTION $1><QUERY SQL=\"update $3counter set n = n + 1 where id = 1\">" \
    "<QUERY RESULT=hit SQL=\"insert into $3hits (client) values ({FIELD FORMFIELD=client})\">" \
    "</TRANSACTION><html><body><p>counted</p></body></html>" > "$2"
  chmod 644 "$2"
}
page "DATASOURCE=LoadSqlite" "$ROOT/www/sqlite.html" ""
EXPECTED="<html><body><p>counted</p></body></html>"

databases=(sqlite)
if [ -n "${TABLOOM_PG_PORT:-}" ]; then
  PG_TABLE="load_$$_$RANDOM"
  pg_sql "create table ${PG_TABLE}_counter (id integer primary key, n integer not null);
    insert into ${PG_TABLE}_counter values (1, 0);
    create table ${PG_TABLE}_hits (client varchar(16) not null)" >/dev/null
  cat >> "$ROOT/odbc/odbc.ini" <<INI

[LoadPG]
Driver=PostgreSQL Unicode
Servername=127.0.0.1
Port=$TABLOOM_PG_PORT
Database=$TABLOOM_PG_DATABASE
INI
  page "DATASOURCE=LoadPG USER=$TABLOOM_PG_USER PASSWORD=$TABLOOM_PG_PASSWORD" \
    "$ROOT/www/pg.html" "${PG_TABLE}_"
  # The page holds a password: only the server's user reads it.
  chown "$WEB_USER" "$ROOT/www/pg.html"
  chmod 600 "$ROOT/www/pg.html"
  databases+=(pg)
elif [ "${CI:-}" == "true" ]; then
  echo "FAIL: CI runs the PostgreSQL load test: run it through scripts/with-postgres.sh" >&2
  exit 1
else
  echo "note: no TABLOOM_PG_PORT, PostgreSQL skipped (run through scripts/with-postgres.sh)"
fi
chmod 644 "$ROOT"/odbc/*.ini

PORT=$(free_port)
cat > "$ROOT/httpd.conf" <<CONF
$(apache_conf_head "$ROOT" "$PIDFILE" "$ROOT/logs/error.log" warn "$PORT" \
  mpm_prefork cgi actions mime alias authz_core env)
StartServers $((CLIENTS + 2))
MinSpareServers $((CLIENTS + 2))
MaxSpareServers $((CLIENTS * 2 + 2))
$(apache_document_root "$ROOT/www")
ScriptAlias /cgi-bin/ "$ROOT/cgi-bin/"
<Directory "$ROOT/cgi-bin">
    Require all granted
</Directory>
Action tabloom-template /cgi-bin/tabloom virtual
AddHandler tabloom-template .html
# CGI programs get a clean environment: the data sources and the lock folder are set here.
SetEnv ODBCSYSINI "$ROOT/odbc"
SetEnv ODBCINI "$ROOT/odbc/odbc.ini"
SetEnv TABLOOM_LOCK_DIR "$ROOT/locks"
CONF

apache_start "$ROOT/httpd.conf"
PORT=$APACHE_PORT
wait_for_port "$PORT"

# One client on one database: timed_client, each request bounded by 10 s.
client() {  # database, client name, deadline (epoch ns)
  timed_client "http://127.0.0.1:$PORT/$1.html?client=$2" "$ROOT/clients/$1-$2" "$3" 10 "$EXPECTED"
}

counter_of() {  # database -> "counter hits"
  if [ "$1" == sqlite ]; then
    sqlite3 "$SQLITE_DB" "select (select n from counter), (select count(*) from hits)" | tr '|' ' '
  else
    pg_sql "select (select n from ${PG_TABLE}_counter), (select count(*) from ${PG_TABLE}_hits)" |
      tr '|' ' '
  fi
}
hits_of() {  # database, client
  if [ "$1" == sqlite ]; then
    sqlite3 "$SQLITE_DB" "select count(*) from hits where client = '$2'"
  else
    pg_sql "select count(*) from ${PG_TABLE}_hits where client = '$2'"
  fi
}

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
rows=()
for db in "${databases[@]}"; do
  start=$(date +%s%N)
  deadline=$((start + SECONDS_TO_RUN * 1000000000))
  client_pids=()
  for c in $(seq 1 "$CLIENTS"); do
    client "$db" "c$c" "$deadline" &
    client_pids+=($!)
  done
  for pid in "${client_pids[@]}"; do wait "$pid"; done
  client_pids=()
  elapsed_ns=$(($(date +%s%N) - start))

  ok=0 wrong=0 hung=0
  for c in $(seq 1 "$CLIENTS"); do
    dir="$ROOT/clients/$db-c$c"
    read -r c_ok c_wrong c_hung < "$dir/counts"
    ok=$((ok + c_ok)) wrong=$((wrong + c_wrong)) hung=$((hung + c_hung))
    c_hits=$(hits_of "$db" "c$c")
    [ "$c_hits" -eq "$c_ok" ] || fail "$db: client c$c saw $c_ok pages, its block inserted $c_hits rows"
    for f in "$dir"/wrong-*; do
      [ -e "$f" ] || continue
      echo "--- $db c$c answer that is not the page ($f):"; head -c 2000 "$f"; echo
      break
    done
    [ -s "$dir/curl.log" ] && { echo "--- $db c$c curl:"; sort "$dir/curl.log" | uniq -c | head -5; }
  done
  read -r counter hits <<<"$(counter_of "$db")"
  [ "$wrong" -eq 0 ] || fail "$db: $wrong answers were not the page"
  [ "$hung" -eq 0 ] || fail "$db: $hung requests got no answer within 10 s"
  [ "$ok" -gt 0 ] || fail "$db: no request succeeded"
  [ "$counter" -eq "$ok" ] || fail "$db: counter $counter, pages $ok"
  [ "$hits" -eq "$ok" ] || fail "$db: $hits rows inserted, pages $ok"
  rate=$(awk -v n="$ok" -v ns="$elapsed_ns" 'BEGIN { printf "%.1f", n / (ns / 1e9) }')
  rows+=("$(printf '%-8s %8s %8d %8d %8d %8d %8d %10s' "$db" \
    "$(awk -v ns="$elapsed_ns" 'BEGIN { printf "%.1f", ns / 1e9 }')" \
    "$((ok + wrong + hung))" "$ok" "$wrong" "$hung" "$counter" "$rate")")
done

# Whatever a request writes in its working folder (the error log, its temporary files, mail
# message files, a page's temporary file) must be gone or never have been made.
left=$(cd "$ROOT/cgi-bin" && ls -A | grep -v -x -e tabloom -e kelres.rc || true)
[ -z "$left" ] || fail "left in the CGI working folder: $(echo "$left" | tr '\n' ' ')"
left_www=$(cd "$ROOT/www" && ls -A | grep -v -x -e sqlite.html -e pg.html || true)
[ -z "$left_www" ] || fail "left beside the templates: $(echo "$left_www" | tr '\n' ' ')"
if [ -s "$ROOT/cgi-bin/tabloom_errors.txt" ]; then
  echo "--- error log:"; head -c 2000 "$ROOT/cgi-bin/tabloom_errors.txt"; echo
fi

echo "load: $CLIENTS clients through Apache, $SECONDS_TO_RUN s per database"
printf '%-8s %8s %8s %8s %8s %8s %8s %10s\n' database seconds requests pages wrong hung counter "pages/s"
printf '%s\n' "${rows[@]}"

if [ "$failures" -ne 0 ]; then
  echo "--- Apache error log"; tail -n 50 "$ROOT/logs/error.log"
  exit 1
fi
echo "ok: every request showed the page; counters equal the pages; nothing left behind"
