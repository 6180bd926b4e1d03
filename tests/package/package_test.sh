#!/usr/bin/env bash
# The Debian package proved in a fresh system (`make package-test`, as root; not part of
# `make test`). Makes a fresh minbase Debian 12 with debootstrap from the mirror the host's apt
# sources name, with the host's apt sources and settings. In one copy of it, with nothing added
# but build-essential and the build dependencies debian/control names, builds the package from a
# copy of the tree with dpkg-buildpackage, and holds it to lintian (no error, no warning). Into
# another copy, installs it with `apt-get install ./tabloom_*.deb`; enables the Apache recipe and serves the
# example shop's product list through Apache as CGI, then through Apache's FastCGI recipe and
# two workers started as the package's systemd units say; removes the package, then purges it,
# and shows that nothing of it is left: the chroot's files are those it had before the install.
#
# Apache and the workers run inside the chroot, on a free loopback port, started and stopped
# here by their PIDs. Everything is made in a scratch folder under /tmp, removed at the end
# (TABLOOM_PACKAGE_TEST_KEEP=1 keeps it). TABLOOM_PACKAGE_TEST_CACHE=FOLDER keeps the fresh
# debootstrap result there as a tar file and starts from it the next time.
set -euo pipefail
SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/e2e/checks.sh
. "$SOURCE_DIR/tests/e2e/checks.sh"
# shellcheck source=scripts/server_common.sh
. "$SOURCE_DIR/scripts/server_common.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "package-test: needs root (debootstrap, chroot)" >&2
  exit 1
fi
SUITE=bookworm
S=$(mktemp -d /tmp/tabloom-package.XXXXXX)
FRESH=$S/fresh
ROOT=
PIDS=()
MOUNTS=()

cleanup() {
  local status=$?
  if [ ${#PIDS[@]} -gt 0 ]; then stop_pids "${PIDS[@]}"; fi
  local mount mounted=0
  for mount in "${MOUNTS[@]}"; do
    if mountpoint -q "$mount"; then umount "$mount" || umount -l "$mount" || mounted=1; fi
  done
  if [ -n "${TABLOOM_PACKAGE_TEST_KEEP:-}" ]; then
    echo "package-test: kept $S"
  elif [ "$mounted" -eq 0 ]; then
    rm -rf --one-file-system "$S"
  fi
  exit "$status"
}
trap cleanup EXIT

step() { echo "== $* ($(date +%T))"; }
in_root() { chroot "$ROOT" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
  DEBIAN_FRONTEND=noninteractive "$@"; }

# ---------------------------------------------------------------------------------------------
step "a fresh minbase Debian 12"
# The mirror: the first Debian archive of the host's apt sources (deb822 or one-line form).
mirror=$(
  { cat /etc/apt/sources.list.d/*.sources 2>/dev/null || true; } | awk '/^URIs:/ { print $2 }'
  { cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true; } |
    awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/) { print $i; break } }'
)
mirror=$(printf '%s\n' "$mirror" | grep -E '/debian/?$' | head -n 1 || true)
if [ -z "$mirror" ]; then
  echo "package-test: no Debian mirror in the host's apt sources" >&2
  exit 1
fi
cache=${TABLOOM_PACKAGE_TEST_CACHE:-}
cached="$cache/debootstrap-$SUITE-minbase.tar"
if [ -n "$cache" ] && [ -f "$cached" ]; then
  echo "from $cached"
  mkdir -p "$FRESH" && tar -C "$FRESH" -xf "$cached"
else
  echo "debootstrap from $mirror"
  if ! debootstrap --variant=minbase "$SUITE" "$FRESH" "$mirror" > "$S/debootstrap.log" 2>&1; then
    tail -n 20 "$S/debootstrap.log"
    echo "package-test: debootstrap failed" >&2
    exit 1
  fi
  if [ -n "$cache" ]; then
    mkdir -p "$cache" && tar -C "$FRESH" -cf "$cached.part" . && mv "$cached.part" "$cached"
  fi
fi

# use_root FOLDER: a copy of the fresh system in FOLDER, made the chroot of in_root, with the
# host's apt sources and settings (so that it reaches the archive as the host does) and /proc.
use_root() {
  ROOT=$1
  cp -a "$FRESH" "$ROOT"
  rm -rf "$ROOT/etc/apt/sources.list.d"
  cp -a /etc/apt/. "$ROOT/etc/apt/"
  cp /etc/resolv.conf "$ROOT/etc/resolv.conf" 2>/dev/null || true
  # No package starts a service in the chroot: the servers of the test are started here.
  printf '#!/bin/sh\nexit 101\n' > "$ROOT/usr/sbin/policy-rc.d"
  chmod 755 "$ROOT/usr/sbin/policy-rc.d"
  mount -t proc proc "$ROOT/proc"
  MOUNTS+=("$ROOT/proc")
  if ! in_root apt-get update -qq > "$S/apt-update.log" 2>&1; then
    cat "$S/apt-update.log"
    echo "package-test: apt-get update in the chroot failed" >&2
    exit 1
  fi
}
in_root_apt() {  # log, then apt-get's words
  local log=$1
  shift
  if ! in_root apt-get -y -qq "$@" > "$log" 2>&1; then
    tail -n 30 "$log"
    echo "package-test: apt-get $* in the chroot failed" >&2
    exit 1
  fi
}

# ---------------------------------------------------------------------------------------------
step "dpkg-buildpackage, in a copy of it with only the build dependencies"
use_root "$S/build-root"
# A copy of the tree's files (committed or not, ignored ones left out).
mkdir -p "$ROOT/build/tabloom"
(cd "$SOURCE_DIR" && git ls-files -z --cached --others --exclude-standard |
  xargs -0 -r -I{} sh -c '[ -e "$1" ] && printf "%s\0" "$1" || true' sh {} |
  tar --null -T - -cf -) | tar -C "$ROOT/build/tabloom" -xf -
in_root_apt "$S/build-deps.log" install --no-install-recommends build-essential
if ! in_root sh -c 'cd /build/tabloom && apt-get -y -qq build-dep ./' >> "$S/build-deps.log" 2>&1; then
  tail -n 30 "$S/build-deps.log"
  echo "package-test: the build dependencies did not install" >&2
  exit 1
fi
if ! in_root sh -c 'cd /build/tabloom && dpkg-buildpackage -us -uc -b' > "$S/build.log" 2>&1; then
  tail -n 40 "$S/build.log"
  echo "package-test: dpkg-buildpackage failed" >&2
  exit 1
fi
mkdir -p "$S/build"
cp "$ROOT"/build/tabloom_* "$ROOT"/build/tabloom-dbgsym_* "$S/build/"
umount "$ROOT/proc" && MOUNTS=() && rm -rf --one-file-system "$ROOT"
DEB=$(ls "$S"/build/tabloom_*_amd64.deb)
echo "built $(basename "$DEB")"
lintian_out=$(lintian --fail-on error,warning "$S"/build/tabloom_*_amd64.changes 2>&1) &&
  lintian_status=0 || lintian_status=$?
[ -n "$lintian_out" ] && echo "$lintian_out"
check "lintian: no error, no warning" "0" "$lintian_status"
# The unixODBC driver manager and libfcgi are the system's shared libraries.
needed=$(mkdir -p "$S/deb" && dpkg-deb -x "$DEB" "$S/deb" &&
  objdump -p "$S/deb/usr/bin/tabloom" | awk '$1 == "NEEDED" { print $2 }' | sort | tr '\n' ' ')
check_has "tabloom links the shared unixODBC" "libodbc.so.2" "$needed"
check_has "tabloom links the shared libfcgi" "libfcgi.so.0" "$needed"
# The C++ runtime stays linked in; the control file names the source it was built from.
check "the C++ runtime is linked in" "" "$(echo "$needed" | grep -o 'libstdc++[^ ]*' || true)"
check "Built-Using names the C++ runtime's source" "yes" \
  "$(dpkg-deb -f "$DEB" Built-Using | grep -q -E '^gcc-[0-9]+ \(= [^)]+\)$' && echo yes || echo no)"

# The nginx snippet is a location block that nginx takes inside a server block (the host's
# nginx, where there is one: the chroot gets Apache only).
if [ -x /usr/sbin/nginx ] && [ -f /etc/nginx/fastcgi_params ]; then
  mkdir -p "$S/nginx/snippets" "$S/nginx/html"
  cp "$S/deb/etc/nginx/snippets/tabloom-fastcgi.conf" "$S/nginx/snippets/"
  cp /etc/nginx/fastcgi_params "$S/nginx/"
  cat > "$S/nginx/nginx.conf" <<CONF
pid $S/nginx/nginx.pid;
error_log stderr;
events {}
http {
    access_log off;
    server {
        listen 127.0.0.1:$(free_port);
        root $S/nginx/html;
        include snippets/tabloom-fastcgi.conf;
    }
}
CONF
  nginx_out=$(/usr/sbin/nginx -t -q -e stderr -p "$S/nginx/" -c "$S/nginx/nginx.conf" 2>&1) &&
    nginx_status=0 || nginx_status=$?
  [ -n "$nginx_out" ] && echo "$nginx_out"
  check "nginx takes the snippet in a server block" "0" "$nginx_status"
fi

# ---------------------------------------------------------------------------------------------
step "the system the package is installed into"
use_root "$S/root"
# The web server and the shop's database tool first: what the package must leave as it found.
in_root_apt "$S/apt.log" install --no-install-recommends apache2 sqlite3
# The modules the recipes name are the administrator's to enable, before the package comes.
in_root a2enmod -q cgid actions proxy_fcgi > /dev/null
# The chroot's files, with owner and mode, outside what apt and dpkg keep of their own.
snapshot() {
  (cd "$ROOT" && find . -xdev \( -path ./proc -o -path ./tmp -o -path ./var/cache -o \
     -path ./var/lib/apt -o -path ./var/lib/dpkg -o -path ./var/log -o -path ./run \) -prune -o \
     -printf '%p %u %g %m\n' | sort) |
    # Apache's folders of who enabled what, which its tools make on first use and keep; what
    # they hold is compared.
    grep -v -E '^\./var/lib/apache2/[a-z]+/(en|dis)abled_by_(admin|maint) ' || true
}
snapshot > "$S/before.txt"

# ---------------------------------------------------------------------------------------------
step "apt-get install ./$(basename "$DEB")"
cp "$DEB" "$ROOT/tmp/"
if ! chroot "$ROOT" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    sh -c "cd /tmp && apt-get install -y -qq ./$(basename "$DEB")" > "$S/install.log" 2>&1; then
  cat "$S/install.log"
  echo "package-test: the install failed" >&2
  exit 1
fi
check "installed" "install ok installed" "$(in_root dpkg-query -W -f='${Status}' tabloom)"
check "a recommended ODBC driver came with it" "install ok installed" \
  "$(in_root dpkg-query -W -f='${Status}' libsqliteodbc 2>/dev/null)"
for f in /usr/bin/tabloom /usr/libexec/tabloom/blat /usr/share/tabloom/kelres.rc \
         /usr/share/tabloom/kelsub_res.rc /usr/share/man/man1/tabloom.1.gz \
         /usr/share/man/man1/tabloom-blat.1.gz /usr/lib/systemd/system/tabloom-fastcgi.socket \
         /usr/lib/systemd/system/tabloom-fastcgi@.service; do
  check "installed: $f" "yes" "$([ -f "$ROOT$f" ] && echo yes || echo no)"
done
check "the conffiles" "/etc/apache2/conf-available/tabloom-fastcgi.conf
/etc/apache2/conf-available/tabloom-fcgid.conf
/etc/apache2/conf-available/tabloom.conf
/etc/lighttpd/conf-available/20-tabloom-fastcgi.conf
/etc/lighttpd/conf-available/50-tabloom.conf
/etc/nginx/snippets/tabloom-fastcgi.conf" \
  "$(in_root dpkg-query -W -f='${Conffiles}\n' tabloom | awk 'NF { print $1 }' | sort)"
check "nothing of the mailer on PATH" "" "$(in_root sh -c 'command -v blat' || true)"
check "no recipe enabled by the package" "" \
  "$(find "$ROOT/etc/apache2/conf-enabled" "$ROOT/etc/lighttpd" -name '*tabloom*' ! -path '*/conf-available/*')"
check "no unit enabled by the package" "" \
  "$(find "$ROOT/etc/systemd" -name 'tabloom*' 2>/dev/null)"
for folder in "locks www-data www-data 700" "cgi-bin root www-data 1770" "work www-data www-data 700" \
  "mail www-data www-data 700"; do
  read -r name owner group mode <<< "$folder"
  check "state folder /var/lib/tabloom/$name" "$owner $group $mode" \
    "$(stat -c '%U %G %a' "$ROOT/var/lib/tabloom/$name" 2>/dev/null || echo missing)"
done
check "the CGI folder's program" "/usr/bin/tabloom" \
  "$(readlink "$ROOT/var/lib/tabloom/cgi-bin/tabloom" || echo missing)"
check "the man page renders" "yes" \
  "$(zcat "$ROOT/usr/share/man/man1/tabloom-blat.1.gz" | grep -q '^\.SH NAME' && echo yes || echo no)"

# ---------------------------------------------------------------------------------------------
# The example shop: its templates in Apache's document root, its database in a folder of
# www-data's, the data source "Default" in the system odbc.ini the recipes read.
cp "$SOURCE_DIR"/examples/site/*.html "$SOURCE_DIR"/examples/site/site.css "$ROOT/var/www/html/"
mkdir -p "$ROOT/srv/shop"
in_root sh -c 'sqlite3 /srv/shop/shop.db' < "$SOURCE_DIR/examples/site/schema.sql"
in_root chown -R www-data:www-data /srv/shop
driver=$(in_root odbcinst -q -d | tr -d '[]' | grep -x SQLite3 || true)
check "the SQLite driver is registered" "SQLite3" "$driver"
cp -p "$ROOT/etc/odbc.ini" "$S/odbc.ini.before" 2>/dev/null || true
printf '[Default]\nDriver=%s\nDatabase=/srv/shop/shop.db\n' "$driver" > "$ROOT/etc/odbc.ini"
PORT=$(free_port)
cp -p "$ROOT/etc/apache2/ports.conf" "$S/ports.conf.before"
printf 'Listen 127.0.0.1:%s\nServerName 127.0.0.1\n' "$PORT" > "$ROOT/etc/apache2/ports.conf"

start_apache() {
  chroot "$ROOT" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C sh -c \
    '. /etc/apache2/envvars && mkdir -p "$APACHE_RUN_DIR/socks" "$APACHE_LOCK_DIR" "$APACHE_LOG_DIR" &&
     exec /usr/sbin/apache2 -D FOREGROUND' > "$S/apache.out" 2>&1 &
  APACHE_PID=$!
  PIDS+=("$APACHE_PID")
  wait_for_port "$PORT" "$APACHE_PID" Apache
}
stop_apache() {
  stop_pids "$APACHE_PID"
  PIDS=("${PIDS[@]/$APACHE_PID}")
}
# The product list as the shop shows it: every product, no tag of tabloom's left.
check_list_page() {  # how
  local status page
  status=$(curl -s -o "$S/page.html" -w '%{http_code}' "http://127.0.0.1:$PORT/products.html")
  page=$(cat "$S/page.html")
  check "$1: status" "200" "$status"
  check_has "$1: the list's first product" "Brass ruler" "$page"
  check_has "$1: the totals" "products; the stock is worth" "$page"
  check "$1: no template tag left" "" "$(grep -o -E '<(QUERY|FIELD|LOOP|CHOOSE)[ >]' "$S/page.html" | head -n 1)"
}

step "Apache, the CGI recipe (a2enconf tabloom)"
in_root a2enconf -q tabloom > /dev/null
check "a2enconf enabled the recipe" "../conf-available/tabloom.conf" \
  "$(readlink "$ROOT/etc/apache2/conf-enabled/tabloom.conf")"
start_apache
check_list_page "CGI"
check "a lock file of the data source and its gate, in the package's lock folder" \
  "g-n-default n-default" "$(ls "$ROOT/var/lib/tabloom/locks" | tr '\n' ' ' | sed 's/ $//')"
stop_apache

step "Apache, the FastCGI recipe (a2enconf tabloom-fastcgi) and the systemd units' workers"
in_root a2disconf -q tabloom > /dev/null
in_root a2enconf -q tabloom-fastcgi > /dev/null
mapfile -t workers < <(python3 "$SOURCE_DIR/tests/package/unit_workers.py" "$ROOT" 2 "$S/worker-")
PIDS+=("${workers[@]}")
check "two workers started" "2" "${#workers[@]}"
check "the workers' socket, as the socket unit says" "www-data www-data 600" \
  "$(stat -c '%U %G %a' "$ROOT/run/tabloom/fastcgi.sock")"
start_apache
check_list_page "FastCGI"
alive=0
for pid in "${workers[@]}"; do
  if [ "$(readlink "/proc/$pid/exe")" = "$ROOT/usr/bin/tabloom" ]; then alive=$((alive + 1)); fi
done
check "the workers live on after the request" "2" "$alive"
stop_apache
stop_pids "${workers[@]}"
PIDS=()
in_root a2disconf -q tabloom-fastcgi > /dev/null
in_root a2enconf -q tabloom > /dev/null  # enabled, as an administrator would leave it

# The test's own files go; the package's stay for the removal to deal with.
rm -rf "$ROOT/run/tabloom" "$ROOT/srv/shop" "$ROOT"/var/www/html/*.html "$ROOT/var/www/html/site.css"
# Apache's own start page, which the shop's index.html had replaced.
in_root cp /usr/share/apache2/default-site/index.html /var/www/html/index.html
cp -p "$S/ports.conf.before" "$ROOT/etc/apache2/ports.conf"
if [ -f "$S/odbc.ini.before" ]; then cp -p "$S/odbc.ini.before" "$ROOT/etc/odbc.ini"; fi

# ---------------------------------------------------------------------------------------------
step "apt-get remove tabloom"
in_root apt-get remove -y -qq tabloom > "$S/remove.log" 2>&1 || { cat "$S/remove.log"; exit 1; }
check "removed, its conffiles kept" "deinstall ok config-files" \
  "$(in_root dpkg-query -W -f='${Status}' tabloom)"
check "the program is gone" "no" "$([ -e "$ROOT/usr/bin/tabloom" ] && echo yes || echo no)"
check "the CGI folder's link went with it" "no" \
  "$([ -L "$ROOT/var/lib/tabloom/cgi-bin/tabloom" ] && echo yes || echo no)"
check "the recipe stays, disabled now that its program is gone" "yes no" \
  "$([ -f "$ROOT/etc/apache2/conf-available/tabloom.conf" ] && echo yes || echo no) $(
    [ -e "$ROOT/etc/apache2/conf-enabled/tabloom.conf" ] && echo yes || echo no)"
check "the lock folder stays until the purge" "yes" \
  "$([ -d "$ROOT/var/lib/tabloom/locks" ] && echo yes || echo no)"

step "apt-get purge --autoremove tabloom"
in_root apt-get purge -y -qq --autoremove tabloom > "$S/purge.log" 2>&1 || { cat "$S/purge.log"; exit 1; }
check "purged" "" "$(in_root dpkg-query -W -f='${Status}' tabloom 2>/dev/null || true)"
snapshot > "$S/after.txt"
check "nothing is left: the chroot's files are those before the install" "" \
  "$(diff "$S/before.txt" "$S/after.txt" | grep '^[<>]' || true)"
check "Apache's configuration still holds" "Syntax OK" \
  "$(in_root sh -c '. /etc/apache2/envvars && apache2 -t' 2>&1 | tail -n 1)"

if [ "$failures" -ne 0 ]; then
  echo "package-test: $failures check(s) failed"
  exit 1
fi
echo "package-test: all checks passed"
