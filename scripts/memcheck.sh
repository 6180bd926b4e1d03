#!/usr/bin/env bash
# memcheck.sh [BUILD]: the test suite with every run of tabloom and of the mailer blat under
# valgrind memcheck (tests/support/process_run.h: TABLOOM_TEST_WRAPPER), in a Debug build
# without sanitizers in BUILD (default build-memcheck), against the real SQLite ODBC driver
# and a private PostgreSQL. A process test fails when its program reads or writes memory it
# must not, uses an uninitialised value, or ends with a block definitely lost (exit status 99,
# valgrind's report on its standard error); tests/valgrind.supp holds the drivers' own leaks.
#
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

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTABLOOM_SANITIZE=OFF >/dev/null
ninja --quiet -C "$BUILD" -j "$JOBS"

# --errors-for-leak-kinds=definite: a block still reachable at exit (a process global, the
# driver manager's tables) is no leak; one that nothing points to any more is.
export TABLOOM_TEST_WRAPPER="valgrind --quiet --error-exitcode=99 --leak-check=full \
--errors-for-leak-kinds=definite --show-leak-kinds=definite --keep-debuginfo=yes \
--suppressions=$ROOT/tests/valgrind.supp"

# Left out, each with why:
# - CgiProcessTest.ConcurrentRunsLeaveOneWholePage runs twelve batch requests over 4 MB
#   templates to make two writers overlap: some 15 s each under valgrind, for paths that the
#   other batch tests run with small pages.
EXCLUDE='^CgiProcessTest\.ConcurrentRunsLeaveOneWholePage$'

start=$(date +%s)
bash "$ROOT/scripts/with-postgres.sh" \
  ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" -E "$EXCLUDE"
echo "memcheck: passed in $(($(date +%s) - start)) s"
