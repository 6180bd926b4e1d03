#!/bin/sh
# Prints the Built-Using value of the package: the source packages of the archives linked into
# tabloom, the C++ runtime's (-static-libstdc++ -static-libgcc, see CMakeLists.txt), as
# "source (= version)", comma-separated. CXX names the compiler (g++ when unset).
set -eu
for archive in libstdc++.a libgcc.a libgcc_eh.a; do
  path=$("${CXX:-g++}" -print-file-name="$archive")
  realpath "$path"
done | xargs dpkg-query -S | cut -d: -f1 | sort -u |
  xargs dpkg-query -W -f='${source:Package} (= ${source:Version})\n' | sort -u |
  paste -s -d, - | sed 's/,/, /g'
