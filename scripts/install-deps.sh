#!/usr/bin/env bash
# Installs what building and testing tabloom needs, from Debian's packages.
# Idempotent: prints nothing and changes nothing when every package is present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang-format
  googletest libgtest-dev libgmock-dev
  unixodbc unixodbc-dev odbcinst libsqliteodbc odbc-postgresql sqlite3
  postgresql
  binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 cpp
  apache2 lighttpd curl libcurl4-openssl-dev python3-aiosmtpd man-db groff-base
  hyperfine valgrind time
  chromium chromium-driver
)

# `install-deps.sh build`: only what building the program needs (make install).
if [ "${1:-}" = build ]; then
  PACKAGES=(build-essential cmake ninja-build pkg-config unixodbc unixodbc-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

echo "installing: ${missing[*]}"
# Another apt run (an unattended upgrade, a second shell) may hold the package lock: wait for it
# instead of failing.
for attempt in $(seq 1 60); do
  if $SUDO apt-get -o DPkg::Lock::Timeout=60 update -qq &&
     $SUDO apt-get -o DPkg::Lock::Timeout=60 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
    exit 0
  fi
  echo "apt-get failed (attempt $attempt), retrying in 5 s" >&2
  sleep 5
done
echo "could not install: ${missing[*]}" >&2
exit 1
