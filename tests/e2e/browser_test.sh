#!/usr/bin/env bash
# End to end in a real browser: the example shop served as make demo serves it (a private
# Apache and the mail sink on free loopback ports), visited by headless Chromium through
# browser_test.py, which saves a screenshot of every page in SCREENSHOT_DIR; then the order it
# placed and the guestbook entry signed are looked for in the database, and the requests for
# the guestbook in the server's access log. The servers are started and stopped here, by their
# PIDs; the browser by the script.
#
#   browser_test.sh BINARY SCREENSHOT_DIR
#
# Chromium is the one on PATH, or TABLOOM_CHROMIUM. Without one the test is skipped (exit 77),
# except under CI=true, where a missing browser is a failure.
set -euo pipefail
BINARY=$1
SCREENSHOTS=$2
SOURCE=$(cd "$(dirname "$0")/../.." && pwd)

CHROMIUM=${TABLOOM_CHROMIUM:-$(command -v chromium || true)}
if [ -z "$CHROMIUM" ] || [ ! -x "$CHROMIUM" ]; then
  if [ "${CI:-}" = true ]; then
    echo "FAIL: no chromium (on PATH or in TABLOOM_CHROMIUM); scripts/install-deps.sh installs it"
    exit 1
  fi
  echo "skipped: no chromium (on PATH or in TABLOOM_CHROMIUM)"
  exit 77
fi

# shellcheck source=tests/e2e/checks.sh
source "$SOURCE/tests/e2e/checks.sh"
# shellcheck source=scripts/demo_server.sh
source "$SOURCE/scripts/demo_server.sh"
demo_test_init "$SOURCE" "$(dirname "$BINARY")" browser-test
trap demo_test_finish EXIT
demo_prepare
demo_start_sink
demo_start_apache

# The script bounds every step and the whole visit itself; timeout is the last resort.
timeout -k 5 70 "$SYSTEM_PYTHON" "$SOURCE/tests/e2e/browser_test.py" "$CHROMIUM" "$DEMO_URL" \
  "$SCREENSHOTS" || failures=$((failures + 1))

# What the browser posted is what was stored: the name as typed, the stock taken.
check "the order stored as typed" "4|2|Jörg & Co <Ltd>|joerg@example.test" \
  "$(sqlite3 "$DEMO_DB" "SELECT product_id, quantity, customer, email FROM orders")"
check "the stock taken" 1 "$(sqlite3 "$DEMO_DB" "SELECT stock FROM product WHERE id = 4")"
# The guestbook was signed once, and the reload after its redirect posted nothing: one row, and
# one POST among the requests the server saw for it.
check "the guestbook entry stored once, as typed" "Zoë & <Max>|Lovely ink, 100% recommended!" \
  "$(sqlite3 "$DEMO_DB" "SELECT name, message FROM guestbook")"
check "the requests for the guestbook" \
  "$(printf '%s\n' "200 GET /guestbook.html" "303 POST /guestbook_sign.html" \
    "200 GET /guestbook.html" "200 GET /guestbook.html")" \
  "$(grep ' /guestbook' "$SERVER_ROOT/logs/access.log" || true)"

if [ "$failures" -ne 0 ]; then
  echo "--- error log"
  cat "$SERVER_ROOT/logs/error.log"
  exit 1
fi
