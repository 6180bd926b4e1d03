#!/usr/bin/env bash
# The demo: the example shop of examples/site served by a private Apache on loopback, with
# tabloom as the CGI program for its pages and a local mail sink for its order mail.
#
#   scripts/demo.sh [BUILD]           serve until Ctrl-C (on a terminal); without a terminal,
#                                     or with CI=true, request every page once and stop
#   scripts/demo.sh --fastcgi [BUILD] the same, the pages served by tabloom FastCGI workers
#   scripts/demo.sh --batch [BUILD]   render the product list in batch mode to a file
#
# DEMO_PORT (8080) and DEMO_SMTP_PORT (2525) choose the loopback ports. Everything the demo
# writes is under BUILD/demo: the server root (httpd.conf, logs/, mail/) and the served tree.
set -euo pipefail

mode=serve
if [ "${1:-}" = "--batch" ]; then
  mode=batch
  shift
elif [ "${1:-}" = "--fastcgi" ]; then
  DEMO_MODE=fastcgi
  shift
fi
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
case "$BUILD" in
  /*) BIN_DIR=$BUILD ;;
  *) BIN_DIR=$ROOT/$BUILD ;;
esac
if [ ! -x "$BIN_DIR/tabloom" ]; then
  echo "no tabloom in $BIN_DIR: build it first (make demo does)" >&2
  exit 1
fi

# shellcheck source=scripts/demo_server.sh
source "$ROOT/scripts/demo_server.sh"
demo_init "$ROOT" "$BIN_DIR" "$BIN_DIR/demo" "${DEMO_PORT:-8080}" "${DEMO_SMTP_PORT:-2525}"

if [ "$mode" = batch ]; then
  # A batch run is the same request with a command line: resource mode "-default" takes the
  # template from PATH_TRANSLATED, as the web server would give it, and writes the page body
  # to the output file.
  out=$BIN_DIR/demo-batch
  rm -rf "$out"
  mkdir -p "$out"
  mkdir -m 0700 "$out/locks"
  demo_create_database "$out/shop.db"
  write_sqlite_data_source "$out" "$out/shop.db"
  page=$out/products.html
  status=0
  (cd "$out" && env ODBCSYSINI="$out" ODBCINI="$out/odbc.ini" TABLOOM_LOCK_DIR="$out/locks" \
    PATH_TRANSLATED="$DEMO_SITE/products.html" PATH_INFO=/products.html \
    "$BIN_DIR/tabloom" -default "$DEMO_SITE/products.html" "$page" > "$out/stdout.txt") ||
    status=$?
  echo "tabloom -default products.html $page: exit status $status"
  if [ "$status" -ne 0 ]; then
    echo "the page was not written; standard output said:" >&2
    cat "$out/stdout.txt" >&2
    exit 1
  fi
  echo "page written: $page ($(wc -c < "$page") bytes, $(grep -c '<tr><td>' "$page") product rows)"
  exit 0
fi

interactive=1
if [ ! -t 0 ] || [ "${CI:-}" = "true" ]; then interactive=0; fi

cleanup() {
  demo_stop
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

access_log=""
if [ "$interactive" -eq 1 ]; then access_log=/dev/stdout; fi
demo_prepare "$access_log"
demo_start_sink
demo_start_workers
demo_start_apache

if [ "$interactive" -eq 1 ]; then
  cat <<TEXT

The example shop is served at $DEMO_URL/ (tabloom as $DEMO_MODE)

Things to try:
  $DEMO_URL/products.html         the catalogue: a loop, number formats, a choose
  $DEMO_URL/product.html?id=4     a product chosen by its id; sets a cookie
  $DEMO_URL/                      the home page reads that cookie back
  $DEMO_URL/search.html           a search form; results.html picks its query by run conditions
  $DEMO_URL/order.html?id=2       an order form; the order is stored in a transaction block
                                  and mailed to the shop (order more than the stock: refused)
  $DEMO_URL/product.html?id=99    the error page for code 100, "nothing found"
  $DEMO_URL/product.html          no id: the site-wide vendor_error.html

Templates: $DEMO_DOCROOT (edit one and reload)
Database:  $DEMO_DB
Mail:      $DEMO_MAIL/new/ (one file per message)
Logs:      $DEMO_DIR/logs/

Ctrl-C stops the server. Requests:
TEXT
  wait "$DEMO_APACHE_PID" || true
  exit 0
fi

# Without a terminal: every page once, then stop.
failures=0
tour() {  # METHOD PATH [FORM_DATA [COOKIE]]
  local method=$1 path=$2 data=${3:-} cookie=${4:-} args=() status heading first
  local page=$DEMO_DIR/run/page.html
  rm -f "$page"
  args=(-sS --max-time 20 -o "$page" -w '%{http_code}')
  if [ "$method" = POST ]; then args+=(--data "$data"); fi
  if [ -n "$cookie" ]; then args+=(--cookie "$cookie"); fi
  if ! status=$(curl "${args[@]}" "$DEMO_URL$path"); then status="---"; fi
  # Pages of the template's own choosing (error pages included) are content; a server error
  # or no answer at all is a failure.
  case "$status" in 5* | ---) failures=$((failures + 1)) ;; esac
  # What the page says first: its heading and the paragraph after it, else the start of its
  # text.
  heading=$(perl -0777 -ne 'if (m{<h1>(.*?)</h1>}s) { $_ = $1; s/<[^>]*>//g; print }' "$page")
  first=$(perl -0777 -ne 's/<!--.*?-->//gs;
    if (m{</h1>.*?<p[^>]*>(.*?)</p>}s) { print $1 } elsif (!m{<h1>}) { print }' "$page" |
    perl -0777 -pe 's/<[^>]*>//g; s/\s+/ /g; s/^ //; s/&lt;/</g; s/&gt;/>/g; s/&quot;/"/g;
      s/&amp;/&/g' | cut -c1-100)
  heading=$(printf '%s' "$heading" | perl -pe 's/&lt;/</g; s/&gt;/>/g; s/&quot;/"/g; s/&amp;/&/g')
  printf '%-4s %s%s%s\n     -> %s  %s\n' "$method" "$path" "${data:+  $data}" \
    "${cookie:+  (cookie $cookie)}" "$status" "$heading"
  if [ -n "$first" ]; then printf '             %s\n' "$first"; fi
}
echo "== the example shop at $DEMO_URL/, every page once"
tour GET /
tour GET /products.html
tour GET /product.html?id=4
tour GET / "" "last_product=4"
tour GET /search.html
tour POST /results.html "q=pen&category=&stock=instock"
tour POST /results.html "q=typewriter&category=&stock=any"
tour GET /order.html?id=2
tour POST /order_placed.html "product=2&quantity=1&customer=Ada&email=ada%40example.test"
tour POST /order_placed.html "product=5&quantity=1&customer=Ada&email=ada%40example.test"
tour GET /product.html?id=99
tour GET /product.html
tour GET /missing.html

echo "== mail received by the sink"
if demo_wait_for_mail; then
  for message in "$DEMO_MAIL"/new/*; do
    sed -n '/^Subject:/p; /^$/,$p' "$message" | sed 's/^/   | /'
  done
else
  echo "   none"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures request(s) failed; Apache's error log:" >&2
  cat "$DEMO_DIR/logs/error.log" >&2
  exit 1
fi
