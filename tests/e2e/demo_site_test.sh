#!/usr/bin/env bash
# End to end: the example shop of examples/site under a private Apache on free loopback ports,
# with its mail sink, exactly as make demo serves it; every page requested and its content
# checked, and the database and the mail checked after the orders. The servers are started and
# stopped here, by their PIDs. With DEMO_MODE=fastcgi, the same through tabloom's FastCGI
# workers, as make demo-fastcgi serves it.
set -euo pipefail
BINARY=$1
SOURCE=$(cd "$(dirname "$0")/../.." && pwd)

# shellcheck source=scripts/demo_server.sh
source "$SOURCE/scripts/demo_server.sh"
demo_test_init "$SOURCE" "$(dirname "$BINARY")" demo-test
trap demo_test_finish EXIT
demo_prepare
demo_start_sink
demo_start_workers
demo_start_apache

failures=0
fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}
# request METHOD PATH [FORM_DATA [COOKIE]]: the page, its lines joined by spaces, in $page;
# the status in $status, the header lines in the file headers. COOKIE may be a cookie jar's file
# name: cookies are sent from it and kept in it.
request() {
  local args=(-sS --max-time 20 -o "$SERVER_ROOT/page" -D "$SERVER_ROOT/headers" -w '%{http_code}')
  if [ "$1" = POST ]; then args+=(--data "${3:-}"); fi
  if [ -n "${4:-}" ]; then args+=(--cookie "$4"); fi
  if [[ "${4:-}" == /* ]]; then args+=(--cookie-jar "$4"); fi
  status=$(curl "${args[@]}" "$DEMO_URL$2") || status="no answer"
  page=$(tr '\n' ' ' < "$SERVER_ROOT/page")
  echo "-- $1 $2 ${3:-} ${4:+(cookie $4)}: $status"
}
has() {  # TEXT...: every TEXT is in the page
  local text
  for text in "$@"; do
    [[ "$page" == *"$text"* ]] || fail "missing: $text"
  done
}
lacks() {  # TEXT...: no TEXT is in the page
  local text
  for text in "$@"; do
    [[ "$page" != *"$text"* ]] || fail "present: $text"
  done
}
count() {  # TEXT EXPECTED: how often TEXT is in the page
  local n
  n=$(grep -oF -- "$1" "$SERVER_ROOT/page" | wc -l)
  [ "$n" -eq "$2" ] || fail "$1: $n times, expected $2"
}
sql() { sqlite3 "$DEMO_DB" "$1"; }
# No tag of the engine and no SQL may reach a page.
no_engine_text() {
  lacks "<QUERY" "<TRANSACTION" "<ERRORPAGE" "<FIELD " "<LOOP" "</LOOP" "<CHOOSE" "<NOTIFY" \
    "<SETCOOKIE" "<REDIRECT" "SQL=" "FROM product" "{FIELD"
}

request GET /
[ "$status" = 200 ] || fail "status $status"
has "We sell 8 kinds of notebooks, pens and paper, with 242 items in stock." \
  "Open any product: this page will remember the last one you looked at."
no_engine_text

request GET /products.html
count '<tr><td><a href="product.html?id=' 8
# Ordered by category, then name; escaped names, formatted prices, the choose per row.
has '<tr><td><a href="product.html?id=8">Brass ruler</a></td> <td>Desk</td> <td class="num">€ 18.00</td> <td class="ok">In stock</td></tr>' \
  '<a href="product.html?id=4">Pen &amp; Ink Set</a></td> <td>Pens</td> <td class="num">€ 45.75</td> <td class="low">Only a few left</td>' \
  '<td class="out">Sold out</td>' \
  "8 products; the stock is worth € 2224.95 in all."
count "Only a few left" 2
no_engine_text

# The same catalogue as data: a JSON list of rows and a CSV export, each read back by Python's
# own parser (a value with quotes, a comma and markup in it must come back as it is stored).
request GET /products_json.html
[ "$status" = 200 ] || fail "status $status"
grep -qi '^Content-Type: application/json' "$SERVER_ROOT/headers" || fail "JSON content type"
python3 - "$SERVER_ROOT/page" <<'PY' || fail "products_json.html is not the catalogue as JSON"
import json, sys
rows = json.load(open(sys.argv[1], encoding="utf-8"))
assert len(rows) == 8, rows
pen = [r for r in rows if r["id"] == 4][0]
assert pen == {"id": 4, "name": "Pen & Ink Set", "category": "Pens", "price": 45.75, "stock": 3}, pen
assert rows[0]["name"] == "Brass ruler", rows[0]
PY
request GET /products_csv.html
[ "$status" = 200 ] || fail "status $status"
grep -qi '^Content-Type: text/csv; charset=utf-8' "$SERVER_ROOT/headers" || fail "CSV content type"
python3 - "$SERVER_ROOT/page" <<'PY' || fail "products_csv.html is not the catalogue as CSV"
import csv, sys
rows = list(csv.reader(open(sys.argv[1], encoding="utf-8", newline="")))
assert rows[0] == ["id", "name", "category", "price", "stock", "description"], rows[0]
assert len(rows) == 9, rows
pen = rows[4]
assert pen[:5] == ["4", "Pen & Ink Set", "Pens", "45.75", "3"], pen
assert pen[5] == 'Dip pen with three nibs <0.3, 0.5 and 0.8 mm> and a bottle of "midnight" ink.', pen
PY

request GET "/product.html?id=4"
has "<h1>Pen &amp; Ink Set</h1>" \
  "Dip pen with three nibs &lt;0.3, 0.5 and 0.8 mm&gt; and a bottle of &quot;midnight&quot; ink." \
  "<td>€ 45.75</td>" "<td>3</td>" '<a class="button" href="order.html?id=4">Order</a>' \
  '<META HTTP-EQUIV="set-cookie" CONTENT="last_product=4; path=/">'
no_engine_text
grep -qi '^Set-Cookie: last_product=4; Path=/' "$SERVER_ROOT/headers" || fail "no Set-Cookie header"

# The cookie round trip, as a browser makes it: kept from the product page, sent to the home page.
jar=$SERVER_ROOT/cookies
request GET "/product.html?id=2" "" "$jar"
request GET / "" "$jar"
has 'Welcome back. You last looked at <a href="product.html?id=2">Desk notebook</a>.'
request GET / "" "last_product=4"
has 'Welcome back. You last looked at <a href="product.html?id=4">Pen &amp; Ink Set</a>.'
# A cookie is data in the SQL, never part of the statement.
request GET / "" "last_product=0 OR 1=1"
has "Open any product: this page will remember the last one you looked at."

request GET "/product.html?id=99"
has "<h1>Nothing found</h1>" "(return code 100)"
request GET "/product.html?id=4%20OR%201=1"
has "<h1>Nothing found</h1>"
lacks "Pen &amp; Ink Set"
request GET /product.html
has "<h1>Something went wrong</h1>" "A form field named by a FIELD tag is not present"

request GET /search.html
has '<option value="">any</option> <option>Desk</option> <option>Notebooks</option> <option>Paper</option> <option>Pens</option> </select>'
no_engine_text

request POST /results.html "q=pen&category=&stock=instock"
has "Products whose name contains “pen”:" ">Fountain pen</a>" ">Pen &amp; Ink Set</a>"
count '<tr><td><a href="product.html?id=' 2
request POST /results.html "q=pen&category=&stock=any"
count '<tr><td><a href="product.html?id=' 3
has ">Gel pens, pack of 10</a>"
request POST /results.html "q=&category=Paper&stock=any"
count '<tr><td><a href="product.html?id=' 2
has ">Letter paper</a>" ">Sketch pad</a>"
# Visitors' text is escaped in the page and quoted in the SQL.
request POST /results.html "q=%26&category=&stock=any"
has "contains “&amp;”:" ">Pen &amp; Ink Set</a>"
request POST /results.html "q=%27%3Cb%3E&category=&stock=any"
has "<h1>Nothing found</h1>" "value=\"'<b>\""
request POST /results.html "q=typewriter&category=&stock=any"
has "<h1>Nothing found</h1>" 'value="typewriter"'
request GET /results.html
has "<h1>Something went wrong</h1>"

request GET "/order.html?id=2"
has "<h1>Order: Desk notebook</h1>" '<input type="hidden" name="product" value="2">' \
  'max="35"' "var unitPrice = 12.9;" 'var currency = "€";'
no_engine_text

request POST /order_placed.html \
  "product=2&quantity=2&customer=Ada+O%27Neil+%26+%3CCo%3E&email=ada%40example.test"
has "<h1>Thank you, Ada O'Neil &amp; &lt;Co&gt;</h1>" \
  "Your order number is <strong>1</strong>: 2 × Desk notebook, total € 25.80."
no_engine_text
[ "$(sql "SELECT count(*) FROM orders")" = 1 ] || fail "the order was not stored"
[ "$(sql "SELECT stock FROM product WHERE id = 2")" = 33 ] || fail "the stock was not taken"

# Refused orders leave nothing behind: the block's INSERT is taken back with the rest.
for refused in "product=5&quantity=1" "product=2&quantity=abc" "product=2&quantity=0" \
  "product=2&quantity=34" "product=99&quantity=1" "product=2&quantity=1%3B+DELETE+FROM+orders"; do
  request POST /order_placed.html "$refused&customer=Bo&email=bo%40example.test"
  has "<h1>Your order was not placed</h1>"
done
request POST /order_placed.html "product=2&quantity=1&customer=+&email=bo%40example.test"
has "<h1>Your order was not placed</h1>"
[ "$(sql "SELECT count(*) FROM orders")" = 1 ] || fail "a refused order was stored"
[ "$(sql "SELECT group_concat(stock) FROM product ORDER BY id")" = "120,33,8,3,0,60,2,14" ] ||
  fail "a refused order changed the stock"

# The one placed order was mailed to the shop, in plain text.
demo_wait_for_mail || true
mail_files=("$DEMO_MAIL"/new/*)
if [ ! -e "${mail_files[0]}" ]; then
  fail "no mail arrived"
else
  [ "${#mail_files[@]}" -eq 1 ] || fail "${#mail_files[@]} mails, expected 1"
  message=$(cat "${mail_files[0]}")
  for text in "X-RcptTo: owner@paper-and-ink.test" "Subject: Order 1" "2 x Desk notebook" \
    "Total: € 25.80" "Customer: Ada O'Neil & <Co> <ada@example.test>"; do
    [[ "$message" == *"$text"* ]] || fail "mail lacks: $text"
  done
fi

# The guestbook: empty at first, which is no error; a signed entry is stored, then answered
# with a redirect to the list; a refused one stores nothing and says so with its own status.
request GET /guestbook.html
[ "$status" = 200 ] || fail "the empty guestbook answers $status"
has "Nobody has signed yet: be the first."
lacks '<article class="entry"'
no_engine_text
request POST /guestbook_sign.html "name=Ada+%3CO%27Neil%3E&message=Fine+%26+quick"
[ "$status" = 303 ] || fail "signing answers $status"
grep -qx $'Location: guestbook.html\r' "$SERVER_ROOT/headers" || fail "no Location to the list"
has '<a href="guestbook.html">'
no_engine_text
request GET /guestbook.html
has '<article class="entry" id="entry-1"> <p class="message">Fine &amp; quick</p> <p class="by">Ada &lt;O'"'"'Neil&gt;, ' \
  "One entry."
for refused in "name=+&message=hello" "name=Bo&message=" "name=Bo"; do
  request POST /guestbook_sign.html "$refused"
  [ "$status" = 422 ] || fail "a refused entry answers $status"
  has "<h1>Your entry was not added</h1>"
done
[ "$(sql "SELECT name || '|' || message FROM guestbook")" = "Ada <O'Neil>|Fine & quick" ] ||
  fail "the guestbook holds other than the one entry"

request GET /missing.html
[ "$status" = 404 ] || fail "a missing template answers $status"
has "could not be opened"
request GET /schema.sql
[ "$status" = 403 ] || fail "the schema is served: $status"
request GET /cgi-bin/vendor_error.html
# Refused under CGI; under FastCGI the folder has no URL at all.
case "$status" in 403 | 404) ;; *) fail "the CGI folder's files are served: $status" ;; esac
request GET /site.css
[ "$status" = 200 ] || fail "the style sheet is not served: $status"
has "font-family"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  echo "--- error log"
  cat "$SERVER_ROOT/logs/error.log"
  exit 1
fi
echo "all pages as expected"
