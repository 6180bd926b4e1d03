#!/usr/bin/env bash
# memcheck.sh [BUILD]: the test suite with every run of tabloom and of the mailer blat under
# valgrind memcheck (tests/support/process_run.h: TABLOOM_TEST_WRAPPER), in a Debug build
# without sanitizers in BUILD (default build-memcheck), against the real SQLite ODBC driver
# and a private PostgreSQL. A process test fails when its program reads or writes memory it
# must not, uses an uninitialised value, or ends with a block definitely lost (exit status 99,
# valgrind's report on its standard error); tests/valgrind.supp holds the drivers' own leaks.
#
# The template guide's examples (tests/docs) run their requests through the wrapper too.
# Everything else runs as in `make test`: the tests that start no program of ours cost no
# more than there.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build-memcheck}
JOBS=${JOBS:-$(nproc)}

if ! command -v valgrind >/dev/null; then
  echo "memcheck: valgrind is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

# A program runs some 30 times slower under valgrind: the bound ctest sets each test
# (TABLOOM_TEST_TIMEOUT, where the build has one) is raised to match.
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTABLOOM_SANITIZE=OFF \
  -DTABLOOM_TEST_TIMEOUT=900 --no-warn-unused-cli >/dev/null
ninja --quiet -C "$BUILD" -j "$JOBS"

# --errors-for-leak-kinds=definite: a block still reachable at exit (a process global, the
# driver manager's tables) is no leak; one that nothing points to any more is.
export TABLOOM_TEST_WRAPPER="valgrind --quiet --error-exitcode=99 --leak-check=full \
--errors-for-leak-kinds=definite --show-leak-kinds=definite --keep-debuginfo=yes \
--suppressions=$ROOT/tests/valgrind.supp"

# Left out, each with why:
# - CgiProcessTest.ConcurrentRunsLeaveOneWholePage (and its FastCGI twin, whose batch runs are
#   CGI runs all the same) runs twelve batch requests over 4 MB templates to make two writers
#   overlap: some 15 s each under valgrind, for paths that the other batch tests run with
#   small pages.
# - The *_e2e tests: a web server (or make install) starts the program there, not the wrapper,
#   so they would only run again as in `make test`.
EXCLUDE='^(fastcgi\.)?CgiProcessTest\.ConcurrentRunsLeaveOneWholePage$|_e2e$'

start=$(date +%s)
bash "$ROOT/scripts/with-postgres.sh" bash "$ROOT/scripts/with-mariadb.sh" \
  ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" -E "$EXCLUDE"
echo "memcheck: passed in $(($(date +%s) - start)) s"
