#!/usr/bin/env bash
# The demo: renders the example site's static page once as a CGI request and once as a batch
# invocation, on the embedded default data source (SQLite through ODBC, data source "Default").
set -euo pipefail
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN="$ROOT/$BUILD/tabloom"
SITE="$ROOT/examples/site"
OUT="$ROOT/$BUILD/demo"
mkdir -p "$OUT"

# The data source "Default": a SQLite file beside the demo output, through project-local ODBC
# settings (never /etc).
cat > "$OUT/odbcinst.ini" <<INI
[SQLite3]
Driver=libsqlite3odbc.so
INI
cat > "$OUT/odbc.ini" <<INI
[Default]
Driver=SQLite3
Database=$OUT/demo.db
Timeout=5000
INI
export ODBCSYSINI="$OUT" ODBCINI="$OUT/odbc.ini"

echo "== CGI request for /index.html"
env -i ODBCSYSINI="$ODBCSYSINI" ODBCINI="$ODBCINI" GATEWAY_INTERFACE=CGI/1.1 \
  REQUEST_METHOD=GET QUERY_STRING="id=7" PATH_INFO=/index.html \
  PATH_TRANSLATED="$SITE/index.html" "$BIN" > "$OUT/cgi-response.txt"
echo "   response (header and page) written to $OUT/cgi-response.txt"
head -n 3 "$OUT/cgi-response.txt" | sed 's/^/   | /'

echo "== batch invocation"
(cd "$OUT" && "$BIN" -substitute "$SITE/index.html" "$OUT/batch-page.html" > "$OUT/batch-stdout.txt")
echo "   page written to $OUT/batch-page.html, header line to $OUT/batch-stdout.txt"
if cmp -s "$SITE/index.html" "$OUT/batch-page.html"; then
  # Text after a template's last tag is not part of any element, so the example ends at "</html>".
  echo "   the static page came out byte for byte as its template"
else
  echo "   the page differs from its template" >&2
  exit 1
fi
