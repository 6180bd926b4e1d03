#!/usr/bin/env bash
# Installs what building and testing tabloom needs, from Debian's packages.
# Idempotent: prints nothing and changes nothing when every package is present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang-format
  clang libclang-rt-dev # the clang++ build of CI and the fuzzers (make fuzz)
  googletest libgtest-dev libgmock-dev
  unixodbc unixodbc-dev odbcinst libsqliteodbc odbc-postgresql sqlite3
  postgresql mariadb-server odbc-mariadb # the private database servers of the tests
  binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 cpp
  apache2 lighttpd curl python3 # the end-to-end tests; python3 finds them a free port
  libcurl4-openssl-dev python3-aiosmtpd man-db groff-base
  libfcgi-dev spawn-fcgi libapache2-mod-fcgid nginx # FastCGI workers and their web servers
  hyperfine valgrind time
  chromium chromium-driver
)

if ! command -v apt-get >/dev/null 2>&1 || ! command -v dpkg-query >/dev/null 2>&1; then
  echo "install-deps: no apt-get here; install the equivalents of these Debian packages," \
    "then run make with SKIP_DEPS=1: ${PACKAGES[*]}" >&2
  exit 1
fi

# `install-deps.sh build`: only what building the program needs (make install).
# `install-deps.sh package`: what building the Debian package and proving it in a fresh chroot
# needs (make package-test): the build dependencies debian/control names, debhelper, lintian,
# debootstrap; the chroot's own packages come from the mirror.
# `install-deps.sh bench`: everything, plus what `make bench` compares tabloom with: PHP as a
# CGI program and as PHP-FPM with opcache, with its ODBC and SQLite (PDO) extensions, and
# Apache's load generator. The tests never need these.
case "${1:-}" in
  build) PACKAGES=(build-essential cmake ninja-build pkg-config unixodbc unixodbc-dev libcurl4-openssl-dev
                  libfcgi-dev) ;;
  package) PACKAGES=(build-essential cmake ninja-build pkg-config unixodbc-dev libcurl4-openssl-dev
                    libfcgi-dev debhelper dpkg-dev fakeroot lintian debootstrap git curl python3) ;;
  bench) PACKAGES+=(php8.2-cgi php8.2-fpm php8.2-opcache php8.2-odbc php8.2-sqlite3 php8.2-pgsql apache2-utils) ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: not root and no sudo; as root run: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

LOG=$(mktemp /tmp/tabloom-apt.XXXXXX)
trap 'rm -f "$LOG"' EXIT

# apt-get with its output kept. Another apt run (an unattended upgrade, a second shell) may
# hold the package lock: apt waits for it a while itself, and the command is tried again as
# long as that is the reason it failed. Any other failure stops at once, with apt's own words.
run_apt() {
  local attempt
  for attempt in $(seq 1 10); do
    if "${SUDO[@]}" env LC_ALL=C apt-get -o DPkg::Lock::Timeout=60 "$@" >"$LOG" 2>&1; then
      return 0
    fi
    if ! grep -qE '^E: (Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock)' "$LOG"; then
      echo "install-deps: apt-get $1 failed:" >&2
      cat "$LOG" >&2
      exit 1
    fi
    echo "install-deps: another process holds the package lock; trying again ($attempt)" >&2
    sleep 5
  done
  echo "install-deps: the package lock stayed held; apt-get $1 said:" >&2
  cat "$LOG" >&2
  exit 1
}

echo "installing: ${missing[*]}"
run_apt update -qq
run_apt install -y -qq --no-install-recommends "${missing[@]}"
