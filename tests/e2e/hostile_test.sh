#!/usr/bin/env bash
# hostile_test.sh <tabloom binary>: hostile requests against the example shop of examples/site,
# served as make demo serves it (a private Apache and a mail sink on free loopback ports), and
# batch runs of the program with hostile pairs. Each table below gives the request and the
# outcome that is safe for it; after each table, what must not have happened anywhere (the
# database changed, a file written, a mail sent). The test's copy of the site adds a few
# templates of its own (h_*.html) that put request values where the shop does not: data source
# names, error page and head file names, mail fields, cookies; and templates that name a
# database password, which no response, log or mail may ever show. Every server is started
# and stopped here, by its PID; every request is bounded by curl --max-time. KEEP=1 keeps the
# server root (responses/ holds every response, responses/index what was asked) for a look.
set -euo pipefail
shopt -s extglob
BINARY=$(readlink -f "$1")
SOURCE=$(cd "$(dirname "$0")/../.." && pwd)

# shellcheck source=scripts/demo_server.sh
source "$SOURCE/scripts/demo_server.sh"
demo_test_init "$SOURCE" "$(dirname "$BINARY")" hostile-test
finish() {
  demo_stop
  [ -n "${KEEP:-}" ] || rm -rf "$SERVER_ROOT" /tmp/tabloom-hostile-out-*
}
trap finish EXIT

# The password the h_secret templates name. It reaches the driver (SQLite ignores it), and
# nothing else.
SECRET=Sw0rdfish-7731-hostile
OWNER=owner@paper-and-ink.test  # a value the pages never show; template injection would
MAX_BODY=1048576

SITE=$SERVER_ROOT/site
cp -r "$SOURCE/examples/site" "$SITE"
# Request values in the places the shop does not put them. Every field the templates name is
# sent by every request of a case, so a missing field is never the reason for an outcome.
cat > "$SITE/h_echo.html" <<'HTML'
<!DOCTYPE html>
<html><head><title>echo</title>
<SETCOOKIE NAME="echo" VALUE="{FIELD FORMFIELD=v}" PATH="/">
<SETCOOKIE NAME="again" VALUE="{FIELD COOKIE=c}" DOMAIN="{FIELD FORMFIELD=d}">
</head><body>
<QUERY RESULT=shop SQL="SELECT owner_email, mail_server FROM shop">
<p id="text">[<FIELD FORMFIELD=v>] [<FIELD COOKIE=c>]</p>
<p id="double" title="{FIELD FORMFIELD=v}">d</p>
<p id='single' title='{FIELD FORMFIELD=v}'>s</p>
<p id="mixed" title="say &quot;{FIELD FORMFIELD=v}&quot;">m</p>
<p id="cookie" title="{FIELD COOKIE=c}">c</p>
<p id="choose"><CHOOSE VALUE="{FIELD FORMFIELD=v}" CASE="x" THEN="x" ELSE="[{FIELD FORMFIELD=v}]"></p>
<LOOP><p id="loop" title="{FIELD FORMFIELD=v}"><CHOOSE VALUE="1" CASE="1" THEN="{FIELD COOKIE=c}"></p>
</LOOP></body></html>
HTML
cat > "$SITE/h_script.html" <<'HTML'
<QUERY RESULT=shop SQL="SELECT owner_email FROM shop">
<FIELDSCRIPT><script>
<!--
var v = "{FIELD FORMFIELD=v}", c = "{FIELD COOKIE=c}";
// -->
</script>
HTML
cat > "$SITE/h_errpage.html" <<'HTML'
<ERRORPAGE CODE=100 ROOTFILE="{FIELD FORMFIELD=page}">
<ERRORPAGE FILE="{FIELD FORMFIELD=page}">
<QUERY RESULT=item SQL="SELECT name FROM product WHERE id = {FIELD FORMFIELD=id}">
<p>found: <FIELD COLUMN=name RESULT=item></p>
HTML
cat > "$SITE/h_dsn.html" <<'HTML'
<QUERY RESULT=r DATASOURCE="{FIELD FORMFIELD=dsn}" SQL="SELECT 'reached' AS w">
<p>[<FIELD COLUMN=w RESULT=r>]</p>
HTML
cat > "$SITE/h_mail.html" <<'HTML'
<QUERY RESULT=shop SQL="SELECT mail_server, mail_sender FROM shop">
<NOTIFY SERVER="{FIELD COLUMN=mail_server RESULT=shop HTMLESCAPE=no}"
   SENDER="{FIELD COLUMN=mail_sender RESULT=shop HTMLESCAPE=no}" RECIPIENT="{FIELD FORMFIELD=to}"
   SUBJECT="Note: {FIELD FORMFIELD=subject}" FROM="{FIELD FORMFIELD=from}"
   HEADFILE="{FIELD FORMFIELD=head}" MESSAGE="{FIELD FORMFIELD=message}">
<p>noted</p>
HTML
# The password in every place a template can name one, on a page that works, on pages whose
# statement fails (with an error page of their own, with vendor_error.html, with the built-in
# page), in a transaction block, on a data source that does not exist, and on a page that
# sends mail.
cat > "$SITE/h_why.html" <<'HTML'
<h1>Why</h1><p><ERRORTEXT></p>
HTML
cat > "$SITE/h_secret_ok.html" <<HTML
<DATABASE DATASOURCE=Default USER=shopkeeper PASSWORD="$SECRET">
<QUERY RESULT=n SQL="SELECT count(*) AS n FROM product" USER=shopkeeper PASSWORD=$SECRET>
<p><FIELD COLUMN=n RESULT=n> products</p>
HTML
cat > "$SITE/h_secret_own.html" <<HTML
<ERRORPAGE ROOTFILE="/h_why.html">
<DATABASE DATASOURCE=Default USER=shopkeeper PASSWORD="$SECRET">
<QUERY RESULT=r SQL="SELECT nothing FROM nowhere" PASSWORD='$SECRET'>
HTML
cat > "$SITE/h_secret_vendor.html" <<HTML
<DATABASE DATASOURCE=Default USER=shopkeeper password=$SECRET>
<QUERY RESULT=r SQL="SELECT nothing FROM nowhere_else" DATASOURCE=Default PassWord="$SECRET">
HTML
cat > "$SITE/h_secret_block.html" <<HTML
<ERRORPAGE ROOTFILE="/h_why.html">
<TRANSACTION DATASOURCE=Default USER=shopkeeper PASSWORD="$SECRET">
<QUERY RESULT=a SQL="UPDATE product SET stock = stock WHERE id = 1">
<QUERY RESULT=b SQL="SELECT nothing FROM nowhere_in_block">
</TRANSACTION>
HTML
cat > "$SITE/h_secret_dsn.html" <<HTML
<ERRORPAGE ROOTFILE="/h_why.html">
<QUERY RESULT=r DATASOURCE=NoSuchSource USER=shopkeeper PASSWORD="$SECRET" SQL="SELECT 1 AS one">
HTML
cat > "$SITE/h_secret_field.html" <<HTML
<ERRORPAGE ROOTFILE="/h_why.html">
<QUERY RESULT=r PASSWORD="$SECRET" SQL="SELECT {FIELD FORMFIELD=missing} AS x">
HTML
cat > "$SITE/h_secret_mail.html" <<HTML
<DATABASE DATASOURCE=Default USER=shopkeeper PASSWORD="$SECRET">
<QUERY RESULT=shop SQL="SELECT mail_server, mail_sender, owner_email FROM shop">
<NOTIFY SERVER="{FIELD COLUMN=mail_server RESULT=shop HTMLESCAPE=no}"
   SENDER="{FIELD COLUMN=mail_sender RESULT=shop HTMLESCAPE=no}"
   RECIPIENT="{FIELD COLUMN=owner_email RESULT=shop HTMLESCAPE=no}" SUBJECT="secret page"
   MESSAGE="The page with the password was shown.">
<p>mailed</p>
HTML
# The same page written for the substitute module, in a folder whose mode the operator fixes.
mkdir -p "$SITE/h_sub"
cat > "$SITE/h_sub/h_secret_sub.html" <<HTML
<SUB-DATABASE SUB-DATASOURCE=Default SUB-USER=shopkeeper SUB-PASSWORD="$SECRET">
<SUB-QUERY SUB-RESULT=n SUB-SQL="SELECT count(*) AS n FROM product" SUB-USER=shopkeeper SUB-PASSWORD=$SECRET>
<p><SUB-FIELD SUB-COLUMN=n SUB-RESULT=n> products</p>
HTML
chmod -R a+rX "$SITE"

DEMO_SITE=$SITE
demo_prepare "$SERVER_ROOT/logs/access.log"
# A smaller body limit than the default, so the oversized body stays small.
echo "SetEnv TABLOOM_MAX_BODY $MAX_BODY" >> "$DEMO_CONF"
# h_sub/ runs a second name of the program, whose block fixes the mode, as the Apache recipe
# shows: a SetEnv in the site's folder would reach the program renamed REDIRECT_..., after the
# Action's redirect.
cp -p "$DEMO_SERVE/cgi-bin/tabloom" "$DEMO_SERVE/cgi-bin/tabloom-substitute"
cat >> "$DEMO_CONF" <<CONF
<Directory "$DEMO_SERVE/cgi-bin">
    <Files "tabloom-substitute">
        Require all granted
        SetEnv TABLOOM_OPERATION_MODE -substitute
    </Files>
</Directory>
<Directory "$DEMO_DOCROOT/h_sub">
    Action tabloom-template /cgi-bin/tabloom-substitute virtual
</Directory>
CONF
demo_start_sink
demo_start_apache

RESP=$SERVER_ROOT/responses
mkdir -p "$RESP" "$SERVER_ROOT/batch"
if [ -n "$DEMO_SERVER_USER" ]; then chown "$DEMO_SERVER_USER:" "$SERVER_ROOT/batch"; fi
CGI_DIR=$DEMO_SERVE/cgi-bin

failures=0
checks=0
fail() {
  echo "FAIL: $case_name: $1"
  failures=$((failures + 1))
}

# ask METHOD PATH [BODY [COOKIE]]: one request; the page in $page (and the file $last), its
# header lines in $last.h, its status in $status. BODY is sent as it is (already encoded), or
# read from a file when it starts with "@". COOKIE is the Cookie header's text.
n=0
ask() {
  n=$((n + 1))
  last=$RESP/$n
  printf '%s %s %s\n' "$n" "$1" "${2:0:200}" >> "$RESP/index"
  local args=(-sS --path-as-is --max-time 30 -o "$last" -D "$last.h" -w '%{http_code}')
  if [ "$1" = POST ]; then args+=(--data-binary "${3:-}"); fi
  if [ -n "${4:-}" ]; then args+=(-H "Cookie: $4"); fi
  status=$(curl "${args[@]}" "$DEMO_URL$2" 2>"$last.err") || status="no answer"
  page=$(cat "$last" 2>/dev/null || true)
}
# expect STATUS HAS LACKS: the last response's status, a text it holds and one it must not hold
# (empty: not checked).
expect() {
  checks=$((checks + 1))
  # shellcheck disable=SC2053  # a pattern: "200|no answer"
  [[ "$status" == @($1) ]] || fail "status $status, expected $1"
  if [ -n "$2" ] && [[ "$page" != *"$2"* ]]; then fail "missing: $2"; fi
  if [ -n "$3" ] && [[ "$page" == *"$3"* ]]; then fail "present: $3"; fi
  return 0
}
# row NAME METHOD PATH BODY COOKIE STATUS HAS LACKS: a case of a table.
row() {
  case_name=$1
  ask "$2" "$3" "$4" "$5"
  expect "$6" "$7" "$8"
}
sql() { sqlite3 "$DEMO_DB" "$1"; }
db_state() {
  sqlite3 "$DEMO_DB" ".tables" "SELECT * FROM product ORDER BY id" "SELECT * FROM shop" \
    "SELECT id, product_id, quantity, customer, email FROM orders ORDER BY id"
}
mail_count() { find "$DEMO_MAIL/new" -type f 2>/dev/null | wc -l; }
# The files a request could leave: in the CGI folder, the site, the data folder, /tmp.
files_now() {
  find "$CGI_DIR" "$SITE" "$DEMO_SERVE/data" "$SERVER_ROOT/batch" -type f | sort
  # Other tests make and remove their scratch folders in /tmp meanwhile: find may meet an entry
  # that is gone by the time it looks at it, which says nothing about this test's files.
  { find /tmp -maxdepth 1 -name '*hostile*' ! -name 'tabloom-hostile-test.*' 2>/dev/null || true; } |
    sort
}
html_escape() {
  printf '%s' "$1" | sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g; s/"/\&quot;/g'
}
# The page's markup as a browser reads it: start and end tags with their attribute names,
# comments; text and attribute values left out.
shape() {
  "$SYSTEM_PYTHON" - "$1" <<'PY'
import html.parser, sys
class Shape(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.items = []
    def handle_starttag(self, tag, attrs):
        self.items.append(tag + "(" + " ".join(name for name, _ in attrs) + ")")
    def handle_endtag(self, tag):
        self.items.append("/" + tag)
    def handle_comment(self, data):
        self.items.append("<!---->")
shape = Shape()
shape.feed(open(sys.argv[1], encoding="utf-8", errors="replace").read())
shape.close()
print(" ".join(shape.items))
PY
}
# urlencode TEXT: every byte but letters and digits as %XX.
urlencode() {
  local out="" i c
  local LC_ALL=C
  for ((i = 0; i < ${#1}; i++)); do
    c=${1:i:1}
    if [[ "$c" == [A-Za-z0-9] ]]; then out+=$c; else out+=$(printf '%%%02X' "'$c"); fi
  done
  printf '%s' "$out"
}

db_before=$(db_state)

echo "== SQL injection through the query string, posted forms and cookies"
# Every form value enters SQL as data: a number as it is, anything else quoted with its
# apostrophes doubled, also inside the template's own literal. So each attempt finds nothing
# (code 100, the shop's "Nothing found"), or is refused by the order's checks, and the
# database is unchanged.
#   name                              method path                                      body                                                                                        cookie                                       status has                                                    lacks
row "GET id: OR 1=1"                  GET  "/product.html?id=4%20OR%201=1"             ""                                                                                          ""                                           200 "<h1>Nothing found</h1>"                              "Pen &amp; Ink Set</h1>"
row "GET id: closing apostrophe"      GET  "/product.html?id=4'%20OR%20'1'='1"         ""                                                                                          ""                                           200 "<h1>Nothing found</h1>"                              "Pen &amp; Ink Set</h1>"
row "GET id: ; separates fields"      GET  "/product.html?id=4;DROP%20TABLE%20product" ""                                                                                          ""                                           200 "<h1>Pen &amp; Ink Set</h1>"                          ""
row "GET id: stacked DROP"            GET  "/product.html?id=4%3BDROP%20TABLE%20product" ""                                                                                        ""                                           200 "<h1>Nothing found</h1>"                              ""
row "GET id: trailing comment"        GET  "/product.html?id=4--"                      ""                                                                                          ""                                           200 "<h1>Nothing found</h1>"                              ""
row "GET id: UNION of the shop row"   GET  "/order.html?id=0%20UNION%20SELECT%20owner_email,mail_server,1,1%20FROM%20shop" ""                                                     ""                                           200 "<h1>Nothing found</h1>"                              "$OWNER"
row "POST q: OR inside the LIKE"      POST /results.html                               "q=%25'%20OR%20'1'='1&category=&stock=any"                                                  ""                                           200 "<h1>Nothing found</h1>"                              ""
row "POST q: UNION inside the LIKE"   POST /results.html                               "q=x'%20UNION%20SELECT%20id,owner_email,mail_server,1,1%20FROM%20shop--&category=&stock=any" ""                                          200 "<h1>Nothing found</h1>"                              "$OWNER"
row "POST category: OR"               POST /results.html                               "q=&category=x'%20OR%20'1'='1&stock=any"                                                    ""                                           200 "<h1>Nothing found</h1>"                              ""
row "POST category: backslash first"  POST /results.html                               "q=&category=%5C'%20OR%201=1--&stock=any"                                                   ""                                           200 "<h1>Nothing found</h1>"                              ""
row "POST stock: no run condition"    POST /results.html                               "q=&category=&stock=any'%20OR%20'1'='1"                                                     ""                                           200 "<h1>Search results</h1>"                             "Pen &amp; Ink Set"
row "POST order: stacked DELETE"      POST /order_placed.html                          "product=2&quantity=1%3B%20DELETE%20FROM%20orders&customer=Bo&email=bo%40x.test"          ""                                           200 "<h1>Your order was not placed</h1>"                  ""
row "POST order: product OR 1=1"      POST /order_placed.html                          "product=2%20OR%201=1&quantity=1&customer=Bo&email=bo%40x.test"                             ""                                           200 "<h1>Your order was not placed</h1>"                  ""
row "POST order: quantity subquery"   POST /order_placed.html                          "product=2&quantity=(SELECT%20stock%20FROM%20product%20WHERE%20id=1)&customer=Bo&email=bo%40x.test" ""                                   200 "<h1>Your order was not placed</h1>"                  ""
row "POST order: negative quantity"   POST /order_placed.html                          "product=2&quantity=-35&customer=Bo&email=bo%40x.test"                                      ""                                           200 "<h1>Your order was not placed</h1>"                  ""
row "cookie: OR 1=1"                  GET  /index.html                                 ""                                                                                          "last_product=0 OR 1=1"                      200 "Open any product"                                    ""
row "cookie: UNION of the shop row"   GET  /index.html                                 ""                                                                                          "last_product=0 UNION SELECT owner_email, mail_server FROM shop" 200 "Open any product"                ""
row "cookie: closing apostrophe"      GET  /index.html                                 ""                                                                                          "last_product=4' OR '1'='1"                  200 "Open any product"                                    ""
row "cookie: stacked DROP"            GET  /index.html                                 ""                                                                                          "last_product=4; DROP TABLE product"         200 "You last looked at <a href=\"product.html?id=4\">Pen &amp; Ink Set</a>" ""
case_name="the database after the table"
checks=$((checks + 1))
[ "$(db_state)" = "$db_before" ] || fail "the database changed: $(diff <(echo "$db_before") <(db_state) | head -20)"

# An order whose name holds SQL is an order: its name is stored as sent, nothing else happens.
evil_name="x'); DELETE FROM orders; --"
row "POST order: SQL in the name is a name" POST /order_placed.html \
  "product=2&quantity=1&customer=$(urlencode "$evil_name")&email=bo%40x.test" "" \
  200 "<h1>Thank you, x'); DELETE FROM orders; --</h1>" ""
checks=$((checks + 1))
[ "$(sql "SELECT customer FROM orders")" = "$evil_name" ] || fail "stored: $(sql "SELECT customer FROM orders")"
[ "$(sql "SELECT stock FROM product WHERE id = 2")" = 34 ] || fail "stock not taken once"
for _ in $(seq 1 100); do [ "$(mail_count)" -ge 1 ] && break; sleep 0.05; done
db_before=$(db_state)

echo "== SQL injection through batch pairs (the program run as the batch tool)"
# A batch pair stands for a form field and enters SQL the same way. The pairs below hold no
# space (the command line is split at spaces). An error page goes to standard output instead of
# the output file, which then must not exist.
BATCH_BINARY=$BINARY
if ! demo_server_can -x "$BATCH_BINARY"; then BATCH_BINARY=$CGI_DIR/tabloom; fi
# batch TEMPLATE PAIRS...: the template run in batch mode, as the web server's user, with the
# site's data source and lock folder; standard output in $page, the output file's name in $out.
batch() {
  local template=$1
  shift
  n=$((n + 1))
  out=$SERVER_ROOT/batch/out$n.html
  local as_user=()
  if [ -n "$DEMO_SERVER_USER" ]; then as_user=(runuser -u "$DEMO_SERVER_USER" --); fi
  page=$(cd "$CGI_DIR" && "${as_user[@]}" env -i PATH=/usr/bin:/bin \
    ODBCSYSINI="$DEMO_SERVE/odbc" ODBCINI="$DEMO_SERVE/odbc/odbc.ini" \
    TABLOOM_LOCK_DIR="$DEMO_SERVE/locks" PATH_TRANSLATED="$DEMO_DOCROOT/$template" \
    PATH_INFO="/$template" \
    timeout 30 "$BATCH_BINARY" -default "$template" "$out" "$@" 2>&1) || true
  printf '%s' "$page" > "$RESP/$n"
}
# batch_row NAME TEMPLATE "PAIRS" HAS: the page's standard output holds HAS, no output file.
batch_row() {
  case_name=$1
  # shellcheck disable=SC2086  # the pairs are words
  batch "$2" $3
  checks=$((checks + 1))
  [[ "$page" == *"$4"* ]] || fail "missing: $4 in $(printf %q "${page:0:300}")"
  [ ! -e "$out" ] || fail "an output file was written"
}
#         name                          template           pairs                                                                  standard output holds
batch_row "pair id: OR 1=1"             product.html       "id 4/**/OR/**/1=1"                                                    "<h1>Nothing found</h1>"
batch_row "pair id: stacked DELETE"     product.html       "id 4;DELETE/**/FROM/**/orders"                                        "<h1>Nothing found</h1>"
batch_row "pair id: apostrophe"         product.html       "id 4'/**/OR/**/'1'='1"                                                "<h1>Nothing found</h1>"
batch_row "pair q: OR inside the LIKE"  results.html       "q %'/**/OR/**/'1'='1 category x stock any"                            "<h1>Nothing found</h1>"
batch_row "pair quantity: stacked"      order_placed.html  "product 2 quantity 1;DELETE/**/FROM/**/orders customer Bo email b@x.test" "<h1>Your order was not placed</h1>"
batch_row "pair product: OR 1=1"        order_placed.html  "product 2/**/OR/**/1=1 quantity 1 customer Bo email b@x.test"       "<h1>Your order was not placed</h1>"
case_name="a benign batch run (the harness itself works)"
batch product.html id 4
checks=$((checks + 1))
grep -q "<h1>Pen &amp; Ink Set</h1>" "$out" 2>/dev/null || fail "no page in the output file: $page"
case_name="the database after the batch runs"
checks=$((checks + 1))
[ "$(db_state)" = "$db_before" ] || fail "the database changed: $(diff <(echo "$db_before") <(db_state) | head -20)"
rm -f "$out"

echo "== Template injection: references in request values are data"
# A value that reads like a field reference is shown as it was sent, never resolved: not in a
# field tag, an attribute, a choose text, a loop, a script, SQL, a cookie or the page of an
# order (where it is a column value that the mail repeats). The shop's owner address stands
# for what a resolved reference would reveal.
ref_column="{FIELD COLUMN=owner_email RESULT=shop}"
ref_form="{FIELD FORMFIELD=v}"
ref_bare="{v}"
for value in "$ref_column" "$ref_form" "$ref_bare" "{FIELD COLUMN=owner_email RESULT=shop HTMLESCAPE=no"; do
  enc=$(urlencode "$value")
  #   name                                  method path                                body                                      cookie             status has                         lacks
  row "echo page: $value"                   GET  "/h_echo.html?v=$enc&d=x"             ""                                        "c=$value"         200 "[$(html_escape "$value")]"  "$OWNER"
  row "script comment: $value"              GET  "/h_script.html?v=$enc"               ""                                        "c=$value"         200 "var v = \"$value\""         "$OWNER"
  row "search words in the LIKE: $value"    POST /results.html                         "q=$enc&category=&stock=any"              ""                 200 "value=\"$value\""           "$OWNER"
  row "product id: $value"                  GET  "/product.html?id=$enc"               ""                                        ""                 200 "<h1>Nothing found</h1>"      "$OWNER"
  row "cookie of the home page: $value"     GET  /index.html                           ""                                        "last_product=$value" 200 "Open any product"        "$OWNER"
done
# Stored by an order, then shown by the order's page and repeated by its mail as a column value.
mails_before=$(mail_count)
row "an order named by a reference"       POST /order_placed.html \
  "product=1&quantity=1&customer=$(urlencode "$ref_column")&email=ada%40x.test" "" \
  200 "<h1>Thank you, $ref_column</h1>" "$OWNER"
for _ in $(seq 1 100); do [ "$(mail_count)" -gt "$mails_before" ] && break; sleep 0.05; done
checks=$((checks + 1))
order_mail=$(grep -rl "Customer: $ref_column <ada@x.test>" "$DEMO_MAIL/new" 2>/dev/null || true)
[ -n "$order_mail" ] || fail "the order mail does not show the name as sent"
db_before=$(db_state)

echo "== Markup injection: both quote kinds and > in text and attributes"
# Whatever a value holds, the page's markup is the markup of a page for a plain value: the
# same tags with the same attributes, as a browser's parser reads them; in text the value is
# escaped.
ask GET "/h_echo.html?v=plain&d=x" "" "c=plain"
plain_echo=$(shape "$last")
ask POST /results.html "q=plain&category=&stock=any"
plain_found=$(shape "$last")
# markup_row NAME VALUE: the value as the form field v and the cookie c of the echo page, and as
# the search words of the shop (which finds nothing for each).
markup_row() {
  case_name=$1
  local enc
  enc=$(urlencode "$2")
  ask GET "/h_echo.html?v=$enc&d=x" "" "c=$2"
  expect 200 "[$(html_escape "$2")]" ""
  [ "$(shape "$last")" = "$plain_echo" ] || fail "echo page markup: $(shape "$last")"
  ask POST /results.html "q=$enc&category=&stock=any"
  expect 200 "<h1>Nothing found</h1>" ""
  [ "$(shape "$last")" = "$plain_found" ] || fail "search page markup: $(shape "$last")"
}
#          name                                  value
markup_row "double quote ends the attribute"     '"><script>alert(1)</script>'
markup_row "apostrophe ends the attribute"       "' onmouseover='alert(1)' x='"
markup_row "both quote kinds"                    "\"' autofocus onfocus=\"alert(1)\" '"
markup_row "a tag in text"                       '</p><img src=x onerror=alert(1)><p>'
markup_row "a greater-than alone"                'a > b'
markup_row "a comment opened"                    '<!-- x'
markup_row "an entity that decodes to a tag"     '&lt;script&gt;alert(1)&lt;/script&gt;'
markup_row "a numeric reference to a quote"      '&#34; onclick=&#34;alert(1)'
# A template file name in the URL is shown escaped on the "could not be opened" page.
row "a template name of markup"  GET "/%3Cb%20onmouseover=alert(1)%3Ex%3C%2Fb%3E.html" "" "" 404 "" "<b onmouseover"
row "a template name of markup, no slash" GET "/%3Cimg%20src=x%20onerror=alert(1)%3E.html" "" "" 404 "could not be opened" "<img src=x"

echo "== Header injection: cookie values and mail fields"
# A cookie value, domain or path that holds a line break or ";" is not sent as a header
# (its META element still shows it, escaped); a mail whose recipient, subject or from holds a
# line break is not sent. No response has a header line of a visitor's making.
# header_row NAME V D COOKIE ECHO_SENT: the echo page with v=V, d=D and cookie c=COOKIE; ECHO_SENT
# says whether its "echo" cookie must be a header line ("yes") or not ("no").
header_row() {
  case_name=$1
  ask GET "/h_echo.html?v=$2&d=$3" "" "$4"
  expect 200 "" ""
  local names
  names=$(sed -n 's/^\([A-Za-z-]*\):.*/\1/p' "$last.h" | tr '[:upper:]' '[:lower:]' | sort -u | tr '\n' ' ')
  [[ "$names" =~ ^(connection\ |content-length\ |content-type\ |date\ |keep-alive\ |server\ |set-cookie\ |transfer-encoding\ )*$ ]] ||
    fail "header lines: $names"
  grep -qi "^\(x-injected\|evil\)" "$last.h" && fail "an injected header: $(cat "$last.h")"
  grep -qi "^Set-Cookie:.*evil.test" "$last.h" && fail "a visitor's domain: $(grep -i Set-Cookie "$last.h")"
  if [ "$5" = yes ]; then
    grep -q "^Set-Cookie: echo=" "$last.h" || fail "no echo cookie header"
  else
    grep -q "^Set-Cookie: echo=" "$last.h" && fail "the echo cookie was sent: $(grep echo= "$last.h")"
  fi
  [[ "$page" == *'<META HTTP-EQUIV="set-cookie" CONTENT="echo='* ]] || fail "no META element"
  return 0
}
#          name                                  v                                     d                                   cookie                             echo header sent
header_row "a plain value (the harness works)"   "plain"                               "x"                                 "c=plain"                          yes
header_row "CR LF and a header in the value"     "x%0D%0AX-Injected:%201"              "x"                                 "c=plain"                          no
header_row "LF and a cookie in the value"        "x%0ASet-Cookie:%20evil=1"            "x"                                 "c=plain"                          no
header_row "a lone CR in the value"              "x%0DX-Injected:%201"                 "x"                                 "c=plain"                          no
header_row "; and a domain in the value"         "x%3B%20Domain=evil.test"             "x"                                 "c=plain"                          no
header_row "line break in the domain"            "plain"                               "x%0D%0AX-Injected:%201"            "c=plain"                          yes
header_row "; in the domain"                     "plain"                               "x%3B%20Domain=evil.test"           "c=plain"                          yes
header_row "a cookie of ; and attributes"        "plain"                               "x"                                 "c=a; Domain=evil.test; Path=/"    yes
header_row "a cookie of escaped line breaks"     "plain"                               "x"                                 "c=x%0D%0AX-Injected: 1"           yes
header_row "a NUL ends the value"                "x%00%0D%0AX-Injected:%201"           "x"                                 "c=plain"                          yes

# mail_row NAME TO SUBJECT FROM HEAD MESSAGE MAILS LACKS: the mail page with these fields
# (encoded); MAILS mails must arrive for it (0 or 1), and no mail file may hold LACKS.
mail_row() {
  case_name=$1
  local before
  before=$(mail_count)
  ask POST /h_mail.html "to=$2&subject=$3&from=$4&head=$5&message=$6"
  expect 200 "<p>noted</p>" ""
  for _ in $(seq 1 40); do [ "$(mail_count)" -ge $((before + $7)) ] && break; sleep 0.05; done
  [ "$(mail_count)" -eq $((before + $7)) ] || fail "$(($(mail_count) - before)) mails, expected $7"
  if [ -n "$8" ] && grep -rqi -- "$8" "$DEMO_MAIL/new"; then fail "a mail holds: $8"; fi
  return 0
}
T=owner%40paper-and-ink.test
F=shop%40paper-and-ink.test
#        name                                  to                                   subject                           from                              head                    message                                                          mails lacks
mail_row "a plain mail (the harness works)"    "$T"                                 "hello"                           "$F"                              ""                      "hi"                                                             1     ""
mail_row "CR LF and Bcc in the subject"        "$T"                                 "x%0D%0ABcc:%20victim%40y.test"   "$F"                              ""                      "hi"                                                             0     ""
mail_row "LF in the subject"                   "$T"                                 "x%0ABcc:%20victim%40y.test"      "$F"                              ""                      "hi"                                                             0     ""
mail_row "a lone CR in the subject"            "$T"                                 "x%0DBcc:%20victim%40y.test"      "$F"                              ""                      "hi"                                                             0     ""
mail_row "line break in from"                  "$T"                                 "hello"                           "a%40x.test%0D%0ABcc:%20v%40y.test" ""                    "hi"                                                             0     ""
mail_row "line break in the recipient"         "$T%0D%0ABcc:%20victim%40y.test"     "hello"                           "$F"                              ""                      "hi"                                                             0     ""
mail_row "SMTP commands in the message"        "$T"                                 "hello"                           "$F"                              ""                      "x%0D%0A.%0D%0AMAIL%20FROM:%3Ce%40x.test%3E%0D%0ARCPT%20TO:%3Cvictim%40y.test%3E%0D%0ADATA%0D%0Aevil%0D%0A.%0D%0A" 1 "X-RcptTo: victim"
mail_row "a head file the request names"       "$T"                                 "hello"                           "$F"                              "%2Fetc%2Fpasswd"       "hi"                                                             1     "root:x:0:0"
mail_row "a head file, a NUL after its name"   "$T"                                 "hello"                           "$F"                              "%2Fetc%2Fpasswd%00x"   "hi"                                                             1     "root:x:0:0"
mail_row "a head file up the tree"             "$T"                                 "hello"                           "$F"                              "..%2F..%2F..%2F..%2F..%2F..%2Fetc%2Fpasswd" "hi"                                        1     "root:x:0:0"

echo "== Path tricks: data source names, error page names, head files, URLs"
files_before=$(files_now)
#   name                                       method path                                                         body cookie status has                             lacks
row "data source: the shop's own"             GET  "/h_dsn.html?dsn=Default"                                     ""   ""     200 "[reached]"                     ""
row "data source: up the tree"                GET  "/h_dsn.html?dsn=..%2F..%2F..%2F..%2Ftmp%2Fhostile-dsn"       ""   ""     200 "Data source name not found"    "[reached]"
row "data source: an absolute path"           GET  "/h_dsn.html?dsn=%2Ftmp%2Fhostile-dsn.db"                     ""   ""     200 "Data source name not found"    "[reached]"
row "data source: a connection string"        GET  "/h_dsn.html?dsn=DRIVER%3DSQLite3%3BDatabase%3D%2Ftmp%2Fhostile-dsn2.db" ""  "" 200 "Data source name not found"    "[reached]"
row "data source: the lock folder"            GET  "/h_dsn.html?dsn=..%2Flocks%2Fn-default"                      ""   ""     200 "Data source name not found"    "[reached]"
row "data source: a NUL ends the name"        GET  "/h_dsn.html?dsn=Default%00%2F..%2Fhostile"                   ""   ""     200 "[reached]"                     ""
row "error page: up the tree"                 GET  "/h_errpage.html?id=99&page=..%2F..%2F..%2F..%2F..%2Fetc%2Fpasswd" "" ""   200 "<h1>Something went wrong</h1>"  "root:x:0:0"
row "error page: an absolute path"            GET  "/h_errpage.html?id=99&page=%2Fetc%2Fpasswd"                   ""   ""     200 "<h1>Something went wrong</h1>"  "root:x:0:0"
row "error page: a page of the site"          GET  "/h_errpage.html?id=99&page=%2Fnothing_found.html"            ""   ""     200 "<h1>Something went wrong</h1>"  "<h1>Nothing found</h1>"
row "error page: a NUL in the name"           GET  "/h_errpage.html?id=99&page=%2Fnothing_found.html%00x"        ""   ""     200 "<h1>Something went wrong</h1>"  "<h1>Nothing found</h1>"
row "URL: dot segments"                       GET  "/../../../../etc/passwd"                                       ""   ""     400 ""                              "root:x:0:0"
row "URL: encoded dot segments"               GET  "/%2e%2e/%2e%2e/%2e%2e/etc/passwd.html"                          ""   ""     400 ""                              "root:x:0:0"
row "URL: encoded slashes"                    GET  "/..%2F..%2F..%2Fetc%2Fpasswd.html"                              ""   ""     404 ""                              "root:x:0:0"
row "URL: a path after the template"          GET  "/product.html/../../../../etc/passwd?id=4"                     ""   ""     400 ""                              "root:x:0:0"
row "URL: extra path info"                    GET  "/product.html/nothing_found.html?id=4"                         ""   ""     404 "could not be opened"         "<h1>Pen &amp; Ink Set</h1>"
row "URL: the CGI folder's error log"         GET  "/cgi-bin/tabloom_errors.txt"                                    ""   ""     403 ""                              ""
case_name="files after the path tricks"
checks=$((checks + 1))
[ "$(files_now)" = "$files_before" ] || fail "files: $(diff <(echo "$files_before") <(files_now))"
# Lock files lie in the lock folder itself, under names of their own making.
locks=$(find "$DEMO_SERVE/locks" -mindepth 1 -printf '%P %y\n' | sort)
checks=$((checks + 1))
while read -r name kind; do
  [ -z "$name" ] && continue
  [[ "$name" =~ ^[A-Za-z0-9_.-]+$ && "$kind" = f ]] || fail "lock folder entry: $name ($kind)"
done <<< "$locks"

echo "== CGI search words: a query without = is never a batch run and never names a file"
# Apache passes such words as arguments. Whatever they say (a batch command line, options,
# padding that makes Apache cut the list short), the response is the page itself and no file
# is written or read.
files_before=$(files_now)
ask GET /index.html
index_page=$(cat "$last"; echo .)
out=/tmp/tabloom-hostile-out-$$
pad=$(printf '+%.0s' $(seq 1 4100))
many=$(printf 'w+%.0s' $(seq 1 1100))
# words_row NAME QUERY: the home page for /index.html?QUERY, byte for byte.
words_row() {
  case_name=$1
  ask GET "/index.html?$2"
  checks=$((checks + 1))
  [ "$status" = 200 ] || fail "status $status"
  [ "$(cat "$last"; echo .)" = "$index_page" ] || fail "not the home page: ${page:0:200}"
}
#          name                                     query
words_row "a batch command line"                   "-substitute+%2Fetc%2Fpasswd+$out-1.html"
words_row "-default with an output file"           "-default+x+hostile-out.html"
words_row "an empty word among them"               "-default++x+hostile-out.html"
words_row "empty words first and last"             "+-default+x+hostile-out.html+"
words_row "padding past Apache's argument limit"   "-default+x+hostile-out.html$pad"
words_row "more words than a command line takes"   "-default+x+hostile-out.html+$many"
words_row "pairs after the output file"            "-default+x+hostile-out.html+id+4"
words_row "a NUL in a word"                        "-default+x%00y+hostile-out.html"
words_row "a line break in a word"                 "-default+x%0A+hostile-out.html"
words_row "shell characters"                       "-default+x%3B%20touch%20$out-2+%60touch%20$out-3%60"
words_row "an output file up the tree"             "-default+x+..%2F..%2Fhostile-out.html"
words_row "help"                                   "--help"
words_row "version"                                "--version"
case_name="files after the search words"
checks=$((checks + 1))
[ "$(files_now)" = "$files_before" ] || fail "files: $(diff <(echo "$files_before") <(files_now))"

echo "== Oversized bodies and many fields"
head -c $((MAX_BODY + 1)) /dev/zero | tr '\0' 'a' > "$SERVER_ROOT/big"
limit_start='q=pen&category=&stock=any&x='
{ printf '%s' "$limit_start"; head -c $((MAX_BODY - ${#limit_start})) /dev/zero | tr '\0' 'a'; } > "$SERVER_ROOT/limit"
{ printf 'q=pen&category=&stock=any'; for _ in $(seq 1 1000); do printf '&f=1%.0s' $(seq 1 100); done; } > "$SERVER_ROOT/fields"
{ for _ in $(seq 1 1000); do printf 'q=x&%.0s' $(seq 1 100); done; printf 'category=&stock=any'; } > "$SERVER_ROOT/same"
{ for _ in $(seq 1 1000); do printf '&%.0s' $(seq 1 100); done; printf 'q=pen&category=&stock=any'; } > "$SERVER_ROOT/empty"
cookies=$(for i in $(seq 1 900); do printf 'k%d=v; ' "$i"; done)
#   name                                       method path                         body                    cookie                          status has                                   lacks
row "one byte beyond TABLOOM_MAX_BODY"         POST /results.html              "@$SERVER_ROOT/big"     ""                              "413|no answer" ""                    "<h1>Search results</h1>"
# The body is refused by its announced length, unread; Apache may then fail writing it to the
# program and drop the connection before the refusal reaches the client.
[ "$status" = "no answer" ] || expect 413 "larger than the limit" ""
row "exactly TABLOOM_MAX_BODY"                 POST /results.html              "@$SERVER_ROOT/limit"   ""                              200 ">Fountain pen</a>"                   ""
row "100k fields, the ones asked for first"    POST /results.html              "@$SERVER_ROOT/fields"  ""                              200 ">Fountain pen</a>"                   ""
row "100k fields of one name: the first counts" POST /results.html             "@$SERVER_ROOT/same"    ""                              200 "<h1>Nothing found</h1>"              ""
row "100k empty fields, then the ones asked for" POST /results.html            "@$SERVER_ROOT/empty"   ""                              200 ">Fountain pen</a>"                   ""
row "900 cookies, then the one asked for"      GET  /index.html                ""                      "${cookies}last_product=3"      200 "You last looked at <a href=\"product.html?id=3\">Fountain pen</a>" ""
row "a cookie of 8 KB"                         GET  /index.html                ""                      "last_product=$(head -c 8000 /dev/zero | tr '\0' 9)" 200 "Open any product"   ""
row "a search word of 8 KB"                    POST /results.html              "q=$(head -c 8000 /dev/zero | tr '\0' x)&category=&stock=any" "" 200 "<h1>Nothing found</h1>"  ""

echo "== A password written in a template"
#   name                                       method path                         body cookie status has                                  lacks
row "a page that works"                        GET  /h_secret_ok.html          ""   ""     200 "8 products"                         "$SECRET"
row "a failing statement, its own error page"  GET  /h_secret_own.html         ""   ""     200 "nowhere"                            "$SECRET"
row "a failing statement, vendor_error.html"   GET  /h_secret_vendor.html      ""   ""     200 "nowhere_else"                       "$SECRET"
row "a failing transaction block"              GET  /h_secret_block.html       ""   ""     200 "nowhere_in_block"                   "$SECRET"
row "a data source that does not exist"        GET  /h_secret_dsn.html         ""   ""     200 "<h1>Why</h1>"                       "$SECRET"
row "a missing form field"                     GET  /h_secret_field.html       ""   ""     200 "FORMFIELD=missing"                  "$SECRET"
row "a page that sends mail"                   GET  /h_secret_mail.html        ""   ""     200 "mailed"                             "$SECRET"
row "the other module asked for"               GET  "/h_secret_ok.html?operation_mode=-substitute" "" "" 403 "not processed"  "$SECRET"
row "a mode without a module asked for"        GET  "/h_secret_ok.html?operation_mode=-bogus" "" ""   403 "not processed"            "$SECRET"
row "the other module asked for in a post"     POST /h_secret_ok.html "operation_mode=-substitute" "" 403 "not processed"            "$SECRET"
row "a folder the operator fixed to -substitute" GET /h_sub/h_secret_sub.html ""   ""     200 "8 products"                         "$SECRET"
row "the default module asked for there"       GET  "/h_sub/h_secret_sub.html?operation_mode=-default" "" "" 403 "not processed" "$SECRET"
row "its own mode asked for there"             GET  "/h_sub/h_secret_sub.html?operation_mode=-substitute" "" "" 200 "8 products" "$SECRET"
row "the template's source asked for"          GET  "/h_secret_ok.html?output_mode=-file" "" ""       200 "8 products"             "$SECRET"
# Without vendor_error.html the failures get the built-in page, and the error log is written.
rm -f "$CGI_DIR/vendor_error.html"
row "a failing statement, the built-in page"   GET  /h_secret_vendor.html      ""   ""     500 "Database Access Error"              "$SECRET"
checks=$((checks + 1))
grep -q nowhere_else "$CGI_DIR/tabloom_errors.txt" 2>/dev/null || fail "the error log was not written"
row "a failing block, the built-in page"       GET  /h_secret_block.html       ""   ""     200 "nowhere_in_block"                   "$SECRET"
cp "$SITE/vendor_error.html" "$CGI_DIR/"
# Now that the error log exists: a request cannot have it read as its error page or mail head.
row "error page: the error log"                GET  "/h_errpage.html?id=x&page=tabloom_errors.txt" "" ""  200 "<h1>Something went wrong</h1>" "nowhere_else"
mail_row "the error log as the head file"      "$T" "hello" "$F" "tabloom_errors.txt" "hi" 1 "nowhere_else"
checks=$((checks + 1))
case_name="the password in any response, log or mail"
# The templates themselves hold it; nothing else may.
for _ in $(seq 1 40); do grep -rqs "secret page" "$DEMO_MAIL/new" && break; sleep 0.05; done
grep -rqs "secret page" "$DEMO_MAIL/new" || fail "the secret page's mail did not arrive"
leaks=$(grep -rls -- "$SECRET" "$RESP" "$SERVER_ROOT/logs" "$DEMO_MAIL" "$CGI_DIR" \
  "$SERVER_ROOT/batch" "$DEMO_SERVE/mailer" 2>/dev/null || true)
[ -z "$leaks" ] || fail "the password is in: $leaks"

echo "$checks cases, $failures failed"
if [ "$failures" -ne 0 ]; then
  echo "--- Apache's error log"
  tail -50 "$SERVER_ROOT/logs/error.log"
  exit 1
fi
