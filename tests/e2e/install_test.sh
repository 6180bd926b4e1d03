#!/usr/bin/env bash
# make install into a scratch prefix (its own Release build, no tests), then the installed
# program found through its manual page, run on a template from an unrelated folder, and its
# --help and --version held against that page.
set -euo pipefail
SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/e2e/checks.sh
. "$SOURCE_DIR/tests/e2e/checks.sh"
S=$(mktemp -d /tmp/tabloom-install.XXXXXX)
trap 'rm -rf "$S"' EXIT
PREFIX="$S/prefix"
ME=$(id -un)

make -s -C "$SOURCE_DIR" install PREFIX="$PREFIX" INSTALL_BUILD="$S/build" \
  LOCK_DIR="$S/state/locks" WEB_USER="$ME" JOBS=4 > "$S/install.log"

for f in bin/tabloom libexec/tabloom/blat share/tabloom/kelres.rc share/tabloom/kelsub_res.rc \
         share/man/man1/tabloom.1 share/man/man1/tabloom-blat.1 share/tabloom/conf/apache/tabloom.conf \
         share/tabloom/conf/lighttpd/tabloom.conf share/tabloom/conf/apache/tabloom-fastcgi.conf \
         share/tabloom/conf/apache/tabloom-fcgid.conf share/tabloom/conf/nginx/tabloom-fastcgi.conf \
         share/tabloom/conf/lighttpd/tabloom-fastcgi.conf \
         share/tabloom/conf/systemd/tabloom-fastcgi.socket \
         share/tabloom/conf/systemd/tabloom-fastcgi@.service share/doc/tabloom/LICENSE \
         share/doc/tabloom/CHANGELOG.md share/doc/tabloom/README.md; do
  check "installed: $f" "yes" "$([ -f "$PREFIX/$f" ] && echo yes || echo no)"
done
# The mailer is tabloom's helper, not a command: nothing of it on PATH.
check "nothing but the program in bin" "tabloom" "$(ls "$PREFIX/bin")"
check "no test or benchmark was built" "" \
  "$(find "$S/build" -type f \( -name 'tests_*' -o -name '*_bench' \) -printf '%f ')"
check "the lock folder, the web server user's alone" "700 $ME" \
  "$(stat -c '%a %U' "$S/state/locks" 2>/dev/null || echo missing)"
check "the Apache recipe names the installed program's lock folder" \
  "    SetEnv TABLOOM_LOCK_DIR $S/state/locks" \
  "$(grep 'SetEnv TABLOOM_LOCK_DIR' "$PREFIX/share/tabloom/conf/apache/tabloom.conf")"
check "the lighttpd recipe runs the installed program" \
  "cgi.assign += ( \".html\" => \"$PREFIX/bin/tabloom\" )" \
  "$(grep '^cgi.assign' "$PREFIX/share/tabloom/conf/lighttpd/tabloom.conf")"

check "the worker unit runs the installed program" "ExecStart=$PREFIX/bin/tabloom --fastcgi" \
  "$(grep '^ExecStart' "$PREFIX/share/tabloom/conf/systemd/tabloom-fastcgi@.service")"

# Found by its manual page.
check "man finds the page" "$PREFIX/share/man/man1/tabloom.1" "$(man -M "$PREFIX/share/man" -w tabloom)"
# One long line per paragraph, plain ASCII, blanks collapsed: the page as words.
page=$(LANG=C MANWIDTH=4000 man -P cat -M "$PREFIX/share/man" tabloom 2>/dev/null | tr -s ' \n' '  ')
check_has "the page renders" "NAME tabloom - database page engine" "$page"
TABLOOM="$PREFIX/bin/tabloom"

# --version: the version of the page's title line. --help: each exit status in the page's words.
title_version=$(sed -n 's/^\.TH .*"tabloom \([^"]*\)".*/\1/p' "$PREFIX/share/man/man1/tabloom.1")
check "--version agrees with the manual page" "tabloom $title_version" "$("$TABLOOM" --version)"
# The page from its EXIT STATUS heading on; nothing when it has none.
exit_section=""
if [[ "$page" == *"EXIT STATUS"* ]]; then exit_section="EXIT STATUS${page#*"EXIT STATUS"}"; fi
while IFS= read -r line; do
  status_text=$(printf '%s' "$line" | sed 's/^  \([0-9]\)  /\1 /')
  check_has "exit status in the page: $status_text" "$status_text" "$exit_section"
done < <("$TABLOOM" --help | grep -E '^  [0-9]  ')
for word in -default -substitute --help --version TEMPLATE OUTPUT PATH_TRANSLATED; do
  check_has "--help's $word is in the page" "$word" "$page"
done

# Run from a folder with no module: the installed data folder provides it.
mkdir -p "$S/site" "$S/elsewhere"
printf '<html><body><p>installed &amp; working</p></body></html>' > "$S/site/page.html"
cgi=$(cd "$S/elsewhere" && env -i GATEWAY_INTERFACE=CGI/1.1 PATH_TRANSLATED="$S/site/page.html" \
      "$TABLOOM"; echo .)
check "a CGI request" $'Content-type: text/html\n\n<html><body><p>installed &amp; working</p></body></html>.' "$cgi"
(cd "$S/elsewhere" && "$TABLOOM" -substitute "$S/site/page.html" "$S/site/out.html" > /dev/null)
check "a batch run" "$(cat "$S/site/page.html")" "$(cat "$S/site/out.html")"

# The installed program finds the installed mailer outside PATH: its first run stores the
# server in the settings file (the send itself then fails, as nothing listens on port 1).
printf '<html><body><NOTIFY SERVER="127.0.0.1:1" SENDER="shop@example.test" RECIPIENT="owner@example.test" SUBJECT="s" MESSAGE="m"></body></html>' \
  > "$S/site/mail.html"
(cd "$S/elsewhere" && env -i GATEWAY_INTERFACE=CGI/1.1 PATH_TRANSLATED="$S/site/mail.html" \
  PATH=/usr/bin:/bin TABLOOM_BLAT_CONFIG="$S/blat.conf" "$TABLOOM" > /dev/null 2>&1)
check_has "the installed mailer ran" "127.0.0.1:1" "$(cat "$S/blat.conf" 2>/dev/null)"
check "the mailer page is found by man" "$PREFIX/share/man/man1/tabloom-blat.1" \
  "$(man -M "$PREFIX/share/man" -w tabloom-blat)"
check_has "the mailer page names the installed mailer" "$PREFIX/libexec/tabloom/blat" \
  "$(LANG=C MANWIDTH=4000 man -P cat -M "$PREFIX/share/man" tabloom-blat 2>/dev/null)"

if [ "$failures" -ne 0 ]; then
  echo "--- install log"; cat "$S/install.log"
  exit 1
fi
