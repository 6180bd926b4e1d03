#!/usr/bin/env bash
# A FastCGI worker's kept PostgreSQL connection across a restart of the database server: the
# first request after the restart gets its page, on a new connection, not an error page. Its
# own throw-away cluster (the shared one of with-postgres.sh must not restart under other
# tests) and one worker, both started and stopped here, by PID.
set -euo pipefail
BINARY=$1
SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/e2e/checks.sh
. "$SOURCE_DIR/tests/e2e/checks.sh"
# shellcheck source=scripts/server_common.sh
. "$SOURCE_DIR/scripts/server_common.sh"

PGBIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
PSQLODBC=/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so
if [ ! -x "$PGBIN/initdb" ] || [ ! -f "$PSQLODBC" ]; then
  echo "missing the PostgreSQL server or its ODBC driver (scripts/install-deps.sh installs them)"
  exit 1
fi
ROOT=$(mktemp -d /tmp/tabloom-pg-restart.XXXXXX)
chmod 755 "$ROOT"
mkdir -p "$ROOT/pg" "$ROOT/bin" "$ROOT/www" "$ROOT/work" "$ROOT/locks"
if [ "$(id -u)" -eq 0 ]; then
  chown postgres:postgres "$ROOT/pg"
  aspg() { (cd / && runuser -u postgres -- "$@"); }
else
  aspg() { "$@"; }
fi
chmod 700 "$ROOT/pg" "$ROOT/locks"
WORKER_PID=""
stop() {
  if [ -n "$WORKER_PID" ]; then stop_pids "$WORKER_PID"; fi
  if [ -f "$ROOT/pg/data/postmaster.pid" ]; then
    aspg "$PGBIN/pg_ctl" -D "$ROOT/pg/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$ROOT"
}
trap stop EXIT

PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
printf '%s\n' "$PASSWORD" > "$ROOT/pg/pw"
[ "$(id -u)" -eq 0 ] && chown postgres "$ROOT/pg/pw"
aspg "$PGBIN/initdb" -D "$ROOT/pg/data" -U postgres --pwfile="$ROOT/pg/pw" -A scram-sha-256 \
  -E UTF8 --locale=C.UTF-8 > "$ROOT/pg/initdb.log" 2>&1 || { cat "$ROOT/pg/initdb.log"; exit 1; }
pg_start() {
  aspg "$PGBIN/pg_ctl" -D "$ROOT/pg/data" -l "$ROOT/pg/server.log" -w -t 30 \
    -o "-c listen_addresses=127.0.0.1 -p $PORT -k $ROOT/pg -c fsync=off" start > /dev/null
}
started=0
for _ in 1 2 3 4 5 6 7 8; do
  PORT=$((20000 + RANDOM % 40000))
  if pg_start 2>/dev/null; then started=1; break; fi
done
if [ "$started" -ne 1 ]; then cat "$ROOT/pg/server.log"; exit 1; fi

cat > "$ROOT/odbcinst.ini" <<INI
[PostgreSQL]
Driver=$PSQLODBC
INI
cat > "$ROOT/odbc.ini" <<INI
[PG]
Driver=PostgreSQL
Servername=127.0.0.1
Port=$PORT
Database=postgres
INI
cp "$BINARY" "$ROOT/bin/tabloom"
cp "$SOURCE_DIR/resources/kelres.rc" "$ROOT/bin/"
printf '%s' "<QUERY DATASOURCE=PG USER=postgres PASSWORD=$PASSWORD RESULT=p SQL=\"select pg_backend_pid() as pid\"><FIELD COLUMN=pid RESULT=p>" \
  > "$ROOT/www/pid.html"
printf '<p>error:</p><ERRORTEXT>' > "$ROOT/work/vendor_error.html"

(cd "$ROOT/work" && exec env -i ODBCSYSINI="$ROOT" ODBCINI="$ROOT/odbc.ini" \
  TABLOOM_LOCK_DIR="$ROOT/locks" "$ROOT/bin/tabloom" --fastcgi "$ROOT/work/socket") \
  2> "$ROOT/worker.log" &
WORKER_PID=$!

# A GET of the page through the test's FastCGI client: a few lines of Python speak the records.
get() {
  /usr/bin/python3 - "$ROOT/work/socket" "$ROOT/www/pid.html" <<'PY'
import socket, struct, sys
def record(kind, content):
    return struct.pack(">BBHHBB", 1, kind, 1, len(content), 0, 0) + content
def pairs(items):
    out = b""
    for name, value in items:
        out += bytes([len(name), len(value)]) + name + value
    return out
params = [(b"GATEWAY_INTERFACE", b"CGI/1.1"), (b"REQUEST_METHOD", b"GET"),
          (b"QUERY_STRING", b""), (b"SCRIPT_FILENAME", sys.argv[2].encode()),
          (b"SCRIPT_NAME", b"/pid.html")]
s = socket.socket(socket.AF_UNIX)
s.settimeout(30)
for _ in range(200):
    try:
        s.connect(sys.argv[1]); break
    except OSError:
        import time; time.sleep(0.05)
s.sendall(record(1, struct.pack(">HB5x", 1, 0)) + record(4, pairs(params)) + record(4, b"")
          + record(5, b""))
data, out = b"", b""
while True:
    chunk = s.recv(65536)
    if not chunk: break
    data += chunk
while len(data) >= 8:
    _, kind, _, length, padding, _ = struct.unpack(">BBHHBB", data[:8])
    if kind == 6: out += data[8:8 + length]
    data = data[8 + length + padding:]
sys.stdout.write(out.decode().split("\n\n", 1)[-1])
PY
}

is_pid() { [[ "$1" =~ ^[0-9]+$ ]] && echo "a backend id" || echo "$1"; }

first=$(get)
check "the page before the restart" "a backend id" "$(is_pid "$first")"
check "the connection is kept" "$first" "$(get)"
aspg "$PGBIN/pg_ctl" -D "$ROOT/pg/data" -m fast -w restart \
  -o "-c listen_addresses=127.0.0.1 -p $PORT -k $ROOT/pg -c fsync=off" > /dev/null
after=$(get)
check "the first page after the restart" "a backend id" "$(is_pid "$after")"
check "on a new connection" "yes" "$([ "$after" != "$first" ] && echo yes || echo no)"
check "which is kept in turn" "$after" "$(get)"

if [ "$failures" -ne 0 ]; then
  echo "--- worker"; cat "$ROOT/worker.log"
  exit 1
fi
echo "all restart checks passed"
