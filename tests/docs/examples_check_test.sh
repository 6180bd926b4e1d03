#!/usr/bin/env bash
# Every template of examples/ checks clean with tabloom --check --database, against the example
# shop's database (its schema.sql in SQLite, as the data source "Default"), run in the site's
# folder as tabloom's working directory, where its vendor_error.html and error pages are.
set -euo pipefail
BINARY=$1
SITE=$(realpath "$2")
WORK=$(mktemp -d /tmp/tabloom-examples.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

mkdir -p "$WORK/bin" "$WORK/odbc" "$WORK/site"
cp "$BINARY" "$(dirname "$BINARY")"/kelres.rc "$(dirname "$BINARY")"/kelsub_res.rc "$WORK/bin/"
read -r -a WRAPPER <<< "${TABLOOM_TEST_WRAPPER:-}"
cp -r "$SITE"/. "$WORK/site/"
sqlite3 "$WORK/shop.db" < "$SITE/schema.sql"
# DontDLClose: the leak check finds the driver in the stacks of its leak (tests/lsan.supp).
printf '[SQLite3]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\nDontDLClose=1\n' \
  > "$WORK/odbc/odbcinst.ini"
printf '[Default]\nDriver=SQLite3\nDatabase=%s\n' "$WORK/shop.db" > "$WORK/odbc/odbc.ini"

failures=0
count=0
for template in "$WORK"/site/*.html; do
  count=$((count + 1))
  status=0
  (cd "$WORK/site" && env -i PATH=/usr/bin:/bin ODBCSYSINI="$WORK/odbc" ODBCINI="$WORK/odbc/odbc.ini" \
    ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${LSAN_OPTIONS:+LSAN_OPTIONS="$LSAN_OPTIONS"} \
    "${WRAPPER[@]}" "$WORK/bin/tabloom" --check --database "$(basename "$template")" \
    > "$WORK/out" 2> "$WORK/err") || status=$?
  if [ "$status" -ne 0 ] || [ -s "$WORK/out" ]; then
    echo "FAIL: $(basename "$template"): exit status $status"
    sed 's/^/    /' "$WORK/out" "$WORK/err"
    failures=$((failures + 1))
  fi
done
if [ "$count" -eq 0 ]; then
  echo "FAIL: no templates in $SITE"
  exit 1
fi
if [ "$failures" -ne 0 ]; then exit 1; fi
echo "all $count templates of $SITE check clean"
