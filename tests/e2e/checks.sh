# shellcheck shell=bash
# Sourced by the end-to-end tests: one line per check, "ok: NAME" or "FAIL: NAME" with what was
# expected and what came; failures counts the failed ones, for the test's exit status.

failures=0
check() {  # name, expected, actual
  if [ "$2" == "$3" ]; then
    echo "ok: $1"
  else
    echo "FAIL: $1"; echo "  expected: $(printf %q "$2")"; echo "  actual:   $(printf %q "$3")"
    failures=$((failures + 1))
  fi
}
check_has() {  # name, needle, haystack
  if [[ "$3" == *"$2"* ]]; then
    echo "ok: $1"
  else
    echo "FAIL: $1"; echo "  expected to contain: $(printf %q "$2")"
    echo "  actual: $(printf %q "${3:0:600}")"
    failures=$((failures + 1))
  fi
}
