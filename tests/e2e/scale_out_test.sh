#!/usr/bin/env bash
# scale_out_test.sh <tabloom binary> [seconds]: two FastCGI pools, each with a lock folder of its
# own (as two machines would have), behind one private Apache on loopback, against the one
# PostgreSQL of scripts/with-postgres.sh and the one MariaDB of scripts/with-mariadb.sh. Curl
# clients on each pool request a page whose transaction block reads a counter, waits 0.2 s in
# the database and writes the counter back plus one. The wait is long beside a request's own
# cost, even in a sanitizer build on a loaded machine, so that each pool's clients keep its
# lock busy and the two pools' blocks are sure to overlap where nothing covers both.
#
# With TABLOOM_LOCK=database no update is lost: the counter equals the pages that said the block
# committed, and every request got its page within its bound. With TABLOOM_LOCK=file the two
# pools' locks cover nothing of each other, and the test asserts that updates were lost: so it
# would catch a lock that silently stopped covering other machines. Every process it starts
# (Apache, the pools, the clients) is stopped by its PID. Prints a table of what each run did.
set -euo pipefail
BINARY=$(readlink -f "$1")
SECONDS_TO_RUN=${2:-3}
CLIENTS=${CLIENTS:-4}  # per pool
WORKERS=${WORKERS:-4}  # per pool
SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/server_common.sh
. "$SOURCE_DIR/scripts/server_common.sh"

missing=""
[ -n "${TABLOOM_PG_PORT:-}" ] || missing="PostgreSQL (scripts/with-postgres.sh)"
[ -n "${TABLOOM_MARIADB_PORT:-}" ] || missing="$missing MariaDB (scripts/with-mariadb.sh)"
if [ -n "$missing" ]; then
  echo "the scale-out test needs the servers of $missing"
  if [ "${CI:-}" == "true" ]; then exit 1; fi
  exit 77
fi

ROOT=$(mktemp -d /tmp/tabloom-scale.XXXXXX)
PIDFILE="$ROOT/run/httpd.pid"
TABLE="scale_$$_$RANDOM"
pool_pids=()
client_pids=()
stop() {
  for pid in "${client_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ "${#pool_pids[@]}" -gt 0 ]; then stop_pids "${pool_pids[@]}"; fi
  stop_pid_file "$PIDFILE"
  pg_sql "drop table if exists $TABLE" >/dev/null 2>&1 || true
  maria_sql "drop table if exists $TABLE" >/dev/null 2>&1 || true
  rm -rf "$ROOT"
}
trap stop EXIT

mkdir -p "$ROOT"/{run,logs,odbc,clients} "$ROOT"/www/{a,b} "$ROOT"/work/{a,b} \
  "$ROOT"/locks/{a,b}
chmod 755 "$ROOT" "$ROOT/www" "$ROOT"/www/{a,b}
chmod 700 "$ROOT"/locks/{a,b}

for db in pg maria; do
  "${db}_sql" "create table $TABLE (id integer primary key, n integer not null)" >/dev/null
  "${db}_sql" "insert into $TABLE values (1, 0)" >/dev/null
done

cat > "$ROOT/odbc/odbcinst.ini" <<INI
[PostgreSQL Unicode]
Driver=/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so
[MariaDB]
Driver=/usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so
INI
cat > "$ROOT/odbc/odbc.ini" <<INI
[ScalePG]
Driver=PostgreSQL Unicode
Servername=127.0.0.1
Port=$TABLOOM_PG_PORT
Database=$TABLOOM_PG_DATABASE
[ScaleMaria]
Driver=MariaDB
Server=127.0.0.1
Port=$TABLOOM_MARIADB_PORT
Database=$TABLOOM_MARIADB_DATABASE
Charset=utf8mb4
INI

# The read-modify-write block, on one line (the text between operation tags stays in the page).
page() {  # data source attributes, sleep statement, file
  printf '%s' "<TRANSACTION $1><QUERY RESULT=c SQL=\"select n from $TABLE where id = 1\">" \
    "<QUERY RESULT=s SQL=\"$2\">" \
    "<QUERY RESULT=u SQL=\"update $TABLE set n = {FIELD COLUMN=n RESULT=c} + 1 where id = 1\">" \
    "</TRANSACTION><p>committed</p>" > "$3"
  chmod 600 "$3"
}
EXPECTED="<p>committed</p>"
for pool in a b; do
  page "DATASOURCE=ScalePG USER=$TABLOOM_PG_USER PASSWORD=$TABLOOM_PG_PASSWORD" \
    "select pg_sleep(0.2)" "$ROOT/www/$pool/pg.html"
  page "DATASOURCE=ScaleMaria USER=$TABLOOM_MARIADB_USER PASSWORD=$TABLOOM_MARIADB_PASSWORD" \
    "select sleep(0.2)" "$ROOT/www/$pool/maria.html"
done

PORT=$(free_port)
PORT_A=$(free_port)
PORT_B=$(free_port)
while [ "$PORT_B" == "$PORT_A" ] || [ "$PORT_A" == "$PORT" ] || [ "$PORT_B" == "$PORT" ]; do
  PORT_B=$(free_port)
done
cat > "$ROOT/httpd.conf" <<CONF
$(apache_conf_head "$ROOT" "$PIDFILE" "$ROOT/logs/error.log" warn "$PORT" \
  mpm_event authz_core mime proxy proxy_fcgi)
StartServers 2
ServerLimit 2
ThreadsPerChild $((CLIENTS * 2 + 2))
MaxRequestWorkers $((CLIENTS * 4 + 4))
$(apache_document_root "$ROOT/www")
ProxyFCGIBackendType GENERIC
<Directory "$ROOT/www/a">
    <FilesMatch "\.html$">
        SetHandler "proxy:fcgi://127.0.0.1:$PORT_A"
    </FilesMatch>
</Directory>
<Directory "$ROOT/www/b">
    <FilesMatch "\.html$">
        SetHandler "proxy:fcgi://127.0.0.1:$PORT_B"
    </FilesMatch>
</Directory>
CONF
apache_start "$ROOT/httpd.conf"
PORT=$APACHE_PORT
wait_for_port "$PORT"

start_pools() {  # lock setting
  local pool port
  for pool in a b; do
    port=$PORT_A
    [ "$pool" == b ] && port=$PORT_B
    (cd "$ROOT/work/$pool" && exec env -i PATH=/usr/bin:/bin ODBCSYSINI="$ROOT/odbc" \
      ODBCINI="$ROOT/odbc/odbc.ini" TABLOOM_LOCK_DIR="$ROOT/locks/$pool" TABLOOM_LOCK="$1" \
      "$BINARY" --fastcgi "127.0.0.1:$port" --workers "$WORKERS") \
      2>> "$ROOT/logs/pool-$pool.log" &
    pool_pids+=($!)
    wait_for_port "$port" "$!" "pool $pool"
  done
}

# One client of a pool on one database: timed_client, each request bounded by 20 s.
client() {  # pool, database, name, deadline (epoch ns)
  timed_client "http://127.0.0.1:$PORT/$1/$2.html" "$ROOT/clients/$3" "$4" 20 "$EXPECTED"
}

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
rows=()
for setting in database file; do
  pool_pids=()
  start_pools "$setting"
  for db in pg maria; do
    "${db}_sql" "update $TABLE set n = 0 where id = 1" >/dev/null
    deadline=$(($(date +%s%N) + SECONDS_TO_RUN * 1000000000))
    client_pids=()
    names=()
    for pool in a b; do
      for c in $(seq 1 "$CLIENTS"); do
        name="$setting-$db-$pool$c"
        names+=("$name")
        client "$pool" "$db" "$name" "$deadline" &
        client_pids+=($!)
      done
    done
    for pid in "${client_pids[@]}"; do wait "$pid"; done
    client_pids=()
    ok=0 wrong=0 hung=0
    for name in "${names[@]}"; do
      read -r c_ok c_wrong c_hung < "$ROOT/clients/$name/counts"
      ok=$((ok + c_ok)) wrong=$((wrong + c_wrong)) hung=$((hung + c_hung))
      for f in "$ROOT/clients/$name"/wrong-*; do
        [ -e "$f" ] || continue
        echo "--- $name: an answer that is not the page:"; head -c 1500 "$f"; echo
        break
      done
    done
    counter=$("${db}_sql" "select n from $TABLE where id = 1")
    rows+=("$(printf '%-9s %-6s %10s %8s %6s %6s %6s' "$setting" "$db" "$ok" "$counter" \
      "$((ok - counter))" "$wrong" "$hung")")
    [ "$hung" -eq 0 ] || fail "$setting/$db: $hung request(s) got no answer within 20 s"
    [ "$ok" -gt 0 ] || fail "$setting/$db: no block committed"
    if [ "$setting" == database ]; then
      [ "$wrong" -eq 0 ] || fail "$setting/$db: $wrong answer(s) were not the page"
      [ "$counter" -eq "$ok" ] ||
        fail "$setting/$db: $ok blocks committed, the counter says $counter: updates were lost"
    else
      # Two pools with locks of their own on one database: blocks overlap and overwrite.
      [ "$counter" -lt "$ok" ] ||
        fail "$setting/$db: the lock folders of two pools kept every update ($ok): the test no longer shows what the database lock covers"
    fi
  done
  stop_pids "${pool_pids[@]}"
  pool_pids=()
done

echo "two pools x $WORKERS workers, $CLIENTS curl clients each, $SECONDS_TO_RUN s per run"
printf '%-9s %-6s %10s %8s %6s %6s %6s\n' TABLOOM_LOCK db committed counter lost other hung
printf '%s\n' "${rows[@]}"
if [ "$failures" -ne 0 ]; then
  for pool in a b; do
    echo "--- pool $pool"; tail -n 20 "$ROOT/logs/pool-$pool.log" || true
  done
  echo "--- apache"; tail -n 20 "$ROOT/logs/error.log" || true
  exit 1
fi
echo "scale-out checks passed"
