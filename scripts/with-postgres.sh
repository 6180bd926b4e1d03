#!/usr/bin/env bash
# with-postgres.sh <command...>: runs the command beside a private, throw-away PostgreSQL
# cluster and stops the cluster afterwards, whatever the command did.
#
# The cluster lives in a fresh mktemp folder, listens on 127.0.0.1 only, on a free port, with
# scram-sha-256 passwords and fsync off (its data is thrown away). The command sees
#   TABLOOM_PG_PORT TABLOOM_PG_USER TABLOOM_PG_PASSWORD TABLOOM_PG_DATABASE
# and exits with the command's status. The user is a member of the role ${TABLOOM_PG_USER}_admin
# (NOLOGIN), which a session can take up with SET ROLE. When those are already set (a nested call), the
# command runs against the cluster that is already there.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 <command...>" >&2
  exit 2
fi
if [ -n "${TABLOOM_PG_PORT:-}" ]; then
  exec "$@"
fi

PGBIN=${PGBIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)}
if [ ! -x "$PGBIN/initdb" ]; then
  echo "with-postgres: no PostgreSQL server binaries (run scripts/install-deps.sh)" >&2
  exit 1
fi

PGTMP=$(mktemp -d /tmp/tabloom-pg.XXXXXX)
# initdb and postgres refuse to run as root: as root, the cluster belongs to `postgres`.
if [ "$(id -u)" -eq 0 ]; then
  chown postgres:postgres "$PGTMP"
  aspg() { (cd / && runuser -u postgres -- "$@"); }
else
  aspg() { "$@"; }
fi
chmod 700 "$PGTMP"

pg_stop() {
  if [ -f "$PGTMP/data/postmaster.pid" ]; then
    aspg "$PGBIN/pg_ctl" -D "$PGTMP/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$PGTMP"
}
trap pg_stop EXIT
trap 'exit 130' INT TERM

SUPERPW=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
export TABLOOM_PG_USER=tabloom
export TABLOOM_PG_PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
export TABLOOM_PG_DATABASE=tabloom_test

printf '%s\n' "$SUPERPW" >"$PGTMP/pw"
[ "$(id -u)" -eq 0 ] && chown postgres "$PGTMP/pw"
aspg "$PGBIN/initdb" -D "$PGTMP/data" -U postgres --pwfile="$PGTMP/pw" -A scram-sha-256 \
  -E UTF8 --locale=C.UTF-8 >"$PGTMP/initdb.log" 2>&1 || { cat "$PGTMP/initdb.log" >&2; exit 1; }
rm -f "$PGTMP/pw"

# A port that another cluster (or a parallel run of this script) holds makes the start fail:
# try a few random ones.
started=0
for attempt in 1 2 3 4 5 6 7 8; do
  PORT=$((20000 + RANDOM % 40000))
  if aspg "$PGBIN/pg_ctl" -D "$PGTMP/data" -l "$PGTMP/server.log" -w -t 30 \
    -o "-c listen_addresses=127.0.0.1 -p $PORT -k $PGTMP -c fsync=off -c full_page_writes=off -c synchronous_commit=off" \
    start >/dev/null 2>&1; then
    started=1
    break
  fi
done
if [ $started -ne 1 ]; then
  echo "with-postgres: the server did not start:" >&2
  cat "$PGTMP/server.log" >&2 || true
  exit 1
fi
export TABLOOM_PG_PORT=$PORT

aspg env PGPASSWORD="$SUPERPW" "$PGBIN/psql" -X -q -h 127.0.0.1 -p "$PORT" -U postgres \
  -d postgres -v ON_ERROR_STOP=1 \
  -c "CREATE ROLE $TABLOOM_PG_USER LOGIN PASSWORD '$TABLOOM_PG_PASSWORD'" \
  -c "CREATE DATABASE $TABLOOM_PG_DATABASE OWNER $TABLOOM_PG_USER" \
  -c "CREATE ROLE ${TABLOOM_PG_USER}_admin NOLOGIN" \
  -c "GRANT ${TABLOOM_PG_USER}_admin TO $TABLOOM_PG_USER" >/dev/null

status=0
"$@" || status=$?
exit $status
