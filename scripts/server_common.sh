# shellcheck shell=bash disable=SC2034  # a library: its variables are for the scripts that source it
# Shell functions for the private servers that the demo, the benchmarks and the end-to-end tests
# start on loopback: a free port, the wait until a server listens, the stop of what was started
# (by its PID, never by name), the SQLite data source "Default" of a project-local ODBC
# configuration, the user its programs run as, and the head of a private Apache's configuration.
#
#   source scripts/server_common.sh

APACHE_BIN=/usr/sbin/apache2
APACHE_MODULES=/usr/lib/apache2/modules
# Debian's python3, which sees the packaged aiosmtpd whatever python3 comes first on PATH.
SYSTEM_PYTHON=/usr/bin/python3
SQLITE_ODBC_DRIVER=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so

# The user and group a private server runs its programs as: www-data when started by root
# (Apache refuses to serve as root), else this user (a server started by a user cannot switch
# users). What those programs read or write must be theirs to use.
if [ "$(id -u)" -eq 0 ]; then
  WEB_USER=www-data
  WEB_GROUP=www-data
else
  WEB_USER=$(id -un)
  WEB_GROUP=$(id -gn)
fi

# free_port: a loopback port that nothing listens on now.
free_port() {
  "$SYSTEM_PYTHON" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# port_in_use PORT: whether something listens on 127.0.0.1:PORT.
port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# wait_for_port PORT [PID NAME]: until PORT answers (at most 10 s); with PID, also until that
# process has ended, and NAME says who in the message.
wait_for_port() {
  local _
  for _ in $(seq 1 200); do
    if port_in_use "$1"; then return 0; fi
    if [ -n "${2:-}" ] && ! kill -0 "$2" 2>/dev/null; then
      echo "$3 ended before it listened on 127.0.0.1:$1" >&2
      return 1
    fi
    sleep 0.05
  done
  if [ -n "${3:-}" ]; then
    echo "$3 did not listen on 127.0.0.1:$1 within 10 s" >&2
  else
    echo "nothing listens on port $1" >&2
  fi
  return 1
}

# apache_start CONF: a private Apache started with CONF (apache2 -k start, which goes to the
# background once it listens), and APACHE_PORT the port it listens on. The port of the
# configuration's "Listen 127.0.0.1:PORT" line was free when free_port chose it, but anything
# else on the machine may bind it before Apache does (another test's server, a connection's own
# port): then the line gets another free port and Apache is started again, at most 5 times.
apache_start() {
  local conf=$1 output="" _
  for _ in 1 2 3 4 5; do
    if output=$("$APACHE_BIN" -f "$conf" -k start 2>&1); then
      [ -z "$output" ] || printf '%s\n' "$output" >&2
      APACHE_PORT=$(sed -n 's/^Listen 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$conf")
      return 0
    fi
    if [[ "$output" != *"Address already in use"* ]]; then break; fi
    sed -i "s/^Listen 127\.0\.0\.1:[0-9]*$/Listen 127.0.0.1:$(free_port)/" "$conf"
  done
  printf '%s\n' "$output" >&2
  return 1
}

# stop_pids PID...: each process asked to end (TERM), given 5 s (Apache's event module takes up
# to two to let its children go), then killed; a child of this shell is reaped.
stop_pids() {
  local pid _
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "$@"; do
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
    wait "$pid" 2>/dev/null || true
  done
}

# stop_pid_file FILE...: stop_pids for the process each FILE names, where the file exists (a
# server that went to the background, such as apache2 -k start).
stop_pid_file() {
  local file
  for file in "$@"; do
    if [ -f "$file" ]; then stop_pids "$(cat "$file")"; fi
  done
}

# write_sqlite_data_source FOLDER DB_FILE [TIMEOUT_MS]: odbcinst.ini and odbc.ini in FOLDER with
# the data source "Default" on DB_FILE, its queries' rows stepped through as pages read them
# (StepAPI=1); ODBCSYSINI names the folder, ODBCINI the file.
# TIMEOUT_MS (5000) is how long SQLite waits for a locked database; empty, the driver's own.
write_sqlite_data_source() {
  local timeout=${3-5000}
  cat > "$1/odbcinst.ini" <<INI
[SQLite3]
Driver=$SQLITE_ODBC_DRIVER
INI
  {
    printf '[Default]\nDriver=SQLite3\nDatabase=%s\nStepAPI=1\n' "$2"
    if [ -n "$timeout" ]; then printf 'Timeout=%s\n' "$timeout"; fi
  } > "$1/odbc.ini"
}

# spawn_fastcgi_workers SOCKET COUNT FOLDER USER GROUP PROGRAM [NAME=VALUE...]: COUNT workers of
# PROGRAM --fastcgi on one socket (mode 0600), started by spawn-fcgi in FOLDER as USER and GROUP
# (both empty: as this user), with PATH and the given settings as their whole environment.
# SPAWNED_PIDS holds the workers' PIDs, SPAWN_OUTPUT what spawn-fcgi said; the status is its.
# With SPAWN_POOL=N set, spawn-fcgi starts one process, the master of tabloom's own pool of N
# workers (COUNT must be 1 then); SPAWNED_PIDS holds the master's PID.
spawn_fastcgi_workers() {
  local socket=$1 count=$2 folder=$3 user=$4 group=$5 program=$6 user_args=() status=0
  local pool_args=()
  shift 6
  if [ -n "$user" ]; then user_args=(-U "$user" -u "$user" -g "$group"); fi
  if [ -n "${SPAWN_POOL:-}" ]; then pool_args=(--workers "$SPAWN_POOL"); fi
  SPAWN_OUTPUT=$(env -i PATH=/usr/bin:/bin "$@" /usr/bin/spawn-fcgi -s "$socket" -M 0600 \
    "${user_args[@]}" -F "$count" -d "$folder" -- "$program" --fastcgi "${pool_args[@]}" \
    2>&1) || status=$?
  mapfile -t SPAWNED_PIDS < <(echo "$SPAWN_OUTPUT" | sed -n 's/.*PID: \([0-9]*\).*/\1/p')
  return "$status"
}

# apache_conf_head SERVER_ROOT PID_FILE ERROR_LOG LOG_LEVEL PORT MODULE...: the start of a
# private Apache's configuration on standard output: its files under SERVER_ROOT (run/ the
# runtime folder), listening on 127.0.0.1:PORT only, the MODULEs in their order (mpm_event for
# mod_mpm_event.so), the user www-data when started by root (Apache refuses to serve as root),
# and the machine's MIME types.
apache_conf_head() {
  local module
  printf '%s\n' "ServerRoot \"$1\"" "DefaultRuntimeDir \"$1/run\"" "PidFile \"$2\"" \
    "ErrorLog \"$3\"" "LogLevel $4" "Listen 127.0.0.1:$5" "ServerName 127.0.0.1"
  shift 5
  for module in "$@"; do
    printf 'LoadModule %-18s %s\n' "${module}_module" "$APACHE_MODULES/mod_$module.so"
  done
  if [ "$(id -u)" -eq 0 ]; then printf '%s\n' "User www-data" "Group www-data"; fi
  echo "TypesConfig /etc/mime.types"
}

# apache_document_root FOLDER: FOLDER served, and nothing else of the file system.
apache_document_root() {
  printf '%s\n' "DocumentRoot \"$1\"" "<Directory />" "    Require all denied" "</Directory>" \
    "<Directory \"$1\">" "    Require all granted" "</Directory>"
}

# apache_denied_folder FOLDER: nothing of FOLDER served (403).
apache_denied_folder() {
  printf '%s\n' "<Directory \"$1\">" "    Require all denied" "</Directory>"
}

# timed_client URL DIR DEADLINE MAX_TIME EXPECTED: one load test client. Requests URL until
# DEADLINE (epoch ns), each bounded by MAX_TIME seconds, and writes "pages other hung" to
# DIR/counts: the answers that were EXPECTED, the other answers (each kept as DIR/wrong-N),
# and the requests that got no answer in time. The last request started is always waited
# for, so the counts are final when the client ends.
timed_client() {
  local url=$1 dir=$2 deadline=$3 max_time=$4 expected=$5 ok=0 wrong=0 hung=0 code
  mkdir -p "$dir"
  while [ "$(date +%s%N)" -lt "$deadline" ]; do
    code=0
    curl -sS --max-time "$max_time" -o "$dir/body" "$url" 2>>"$dir/curl.log" || code=$?
    if [ "$code" -eq 28 ]; then
      hung=$((hung + 1))
    elif [ "$code" -ne 0 ]; then
      wrong=$((wrong + 1))
    elif [ "$(<"$dir/body")" == "$expected" ]; then
      ok=$((ok + 1))
    else
      wrong=$((wrong + 1))
      cp "$dir/body" "$dir/wrong-$wrong"
    fi
  done
  echo "$ok $wrong $hung" > "$dir/counts"
}

# pg_sql SQL: SQL run on the PostgreSQL of scripts/with-postgres.sh (its TABLOOM_PG_*
# variables), the answer unaligned and without headings; stops at the first error.
pg_sql() {
  PGPASSWORD="$TABLOOM_PG_PASSWORD" psql -X -q -A -t -h 127.0.0.1 -p "$TABLOOM_PG_PORT" \
    -U "$TABLOOM_PG_USER" -d "$TABLOOM_PG_DATABASE" -v ON_ERROR_STOP=1 -c "$1"
}

# maria_sql SQL: the same on the MariaDB of scripts/with-mariadb.sh (TABLOOM_MARIADB_*).
maria_sql() {
  mariadb --no-defaults -N -B -S "$TABLOOM_MARIADB_SOCKET" -u "$TABLOOM_MARIADB_USER" \
    "-p$TABLOOM_MARIADB_PASSWORD" "$TABLOOM_MARIADB_DATABASE" -e "$1"
}
