#!/usr/bin/env bash
# with-mariadb.sh <command...>: runs the command beside a private, throw-away MariaDB server and
# stops the server afterwards, whatever the command did.
#
# The server lives in a fresh mktemp folder (owned by `mysql` when run as root, as the server
# refuses to run as root), listens on 127.0.0.1 only, on a free port and on a socket in that
# folder, with utf8mb4 as the server's character set. The command sees
#   TABLOOM_MARIADB_PORT TABLOOM_MARIADB_SOCKET TABLOOM_MARIADB_USER TABLOOM_MARIADB_PASSWORD
#   TABLOOM_MARIADB_DATABASE
# (the user may also create databases of its own whose names begin with "tabloom_"), and exits
# with the command's status. When those are already set (a nested call), the command
# runs against the server that is already there.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 <command...>" >&2
  exit 2
fi
if [ -n "${TABLOOM_MARIADB_PORT:-}" ]; then
  exec "$@"
fi
if ! command -v mariadbd >/dev/null 2>&1 && [ ! -x /usr/sbin/mariadbd ]; then
  echo "with-mariadb: no MariaDB server (run scripts/install-deps.sh)" >&2
  exit 1
fi
MARIADBD=$(command -v mariadbd || echo /usr/sbin/mariadbd)

MYTMP=$(mktemp -d /tmp/tabloom-mariadb.XXXXXX)
USER_ARGS=()
if [ "$(id -u)" -eq 0 ]; then
  chown mysql:mysql "$MYTMP"
  USER_ARGS=(--user=mysql)
fi
chmod 700 "$MYTMP"
SERVER_PID=

my_stop() {
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill "$SERVER_PID" 2>/dev/null || true
    for _ in $(seq 1 200); do
      kill -0 "$SERVER_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  rm -rf "$MYTMP"
}
trap my_stop EXIT
trap 'exit 130' INT TERM

mariadb-install-db --no-defaults "${USER_ARGS[@]}" --datadir="$MYTMP/data" \
  --auth-root-authentication-method=socket --skip-test-db >"$MYTMP/install.log" 2>&1 ||
  { cat "$MYTMP/install.log" >&2; exit 1; }

export TABLOOM_MARIADB_USER=tabloom
export TABLOOM_MARIADB_PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
export TABLOOM_MARIADB_DATABASE=tabloom_test
export TABLOOM_MARIADB_SOCKET=$MYTMP/sock

# A port another server (or a parallel run of this script) holds makes the start fail: try a
# few random ones.
started=0
for attempt in 1 2 3 4 5 6; do
  PORT=$((20000 + RANDOM % 40000))
  "$MARIADBD" --no-defaults "${USER_ARGS[@]}" --datadir="$MYTMP/data" --socket="$MYTMP/sock" \
    --pid-file="$MYTMP/server.pid" --port="$PORT" --bind-address=127.0.0.1 \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_bin --skip-name-resolve \
    --innodb-flush-log-at-trx-commit=0 --innodb-buffer-pool-size=32M --skip-log-bin \
    --log-error="$MYTMP/server.log" >>"$MYTMP/server.log" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 1 300); do
    if [ -S "$MYTMP/sock" ] && mariadb --no-defaults --socket="$MYTMP/sock" -u root \
      -e 'select 1' >/dev/null 2>&1; then
      started=1
      break
    fi
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  [ $started -eq 1 ] && break
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=
done
if [ $started -ne 1 ]; then
  echo "with-mariadb: the server did not start:" >&2
  cat "$MYTMP/server.log" >&2 || true
  exit 1
fi
export TABLOOM_MARIADB_PORT=$PORT

mariadb --no-defaults --socket="$MYTMP/sock" -u root -e "
  CREATE DATABASE $TABLOOM_MARIADB_DATABASE CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
  CREATE USER '$TABLOOM_MARIADB_USER'@'127.0.0.1' IDENTIFIED BY '$TABLOOM_MARIADB_PASSWORD';
  CREATE USER '$TABLOOM_MARIADB_USER'@'localhost' IDENTIFIED BY '$TABLOOM_MARIADB_PASSWORD';
  GRANT ALL ON \`tabloom\\_%\`.* TO '$TABLOOM_MARIADB_USER'@'127.0.0.1';
  GRANT ALL ON \`tabloom\\_%\`.* TO '$TABLOOM_MARIADB_USER'@'localhost';"

status=0
"$@" || status=$?
exit $status
