# shellcheck shell=bash disable=SC2034  # a library: its variables are for the scripts that source it
# Sourced by the page benchmarks (bench/*_page.sh): their SQLite data, the table page they
# render, the figures they compute, and (from scripts/server_common.sh) the private servers
# they start.

# shellcheck source=scripts/server_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/server_common.sh"

# bench_item_table DB_FILE: the table "item" of 100,000 rows, its text columns declared TEXT as
# sites declare them. The SQLite driver reports a display size of 65,536 for a TEXT column (n
# for VARCHAR(n)), and pads the whole buffer of every read it is given: a program that sizes
# its reads by the display size pays that per value, which a fixture of declared lengths hides.
bench_item_table() {
  sqlite3 "$1" <<'EOF'
CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT, price REAL, note TEXT);
INSERT INTO item WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100000)
  SELECT x, 'Item <' || x || '> & co', x / 8.0, 'Ships in "' || (x % 9) || '" days' FROM n;
EOF
}

# bench_table_template ROWS FILE: the template of the table page, ROWS rows of "item" in an HTML
# table. No line end after the last tag: the page ends with it, whatever becomes of trailing
# text.
bench_table_template() {
  head -c -1 >"$2" <<EOF
<HTML><HEAD><TITLE>Items</TITLE></HEAD>
<BODY>
<DATABASE DATASOURCE="Default">
<QUERY SQL="SELECT id, name, price, note FROM item ORDER BY id LIMIT $1" RESULT="items">
<TABLE>
<LOOP><TR><TD><FIELD COLUMN="id" RESULT="items"></TD><TD><FIELD COLUMN="name" RESULT="items"></TD><TD><FIELD COLUMN="price" RESULT="items" FORMAT="%.2f"></TD><TD><FIELD COLUMN="note" RESULT="items"></TD></TR>
</LOOP></TABLE>
</BODY></HTML>
EOF
}

# summary_line TARGET MEASURED VERDICT CAUSE: a line of the table of targets that make bench
# prints at its end (bench/targets.sh), where the run keeps one (TABLOOM_BENCH_SUMMARY names
# the file); CAUSE is what keeps an unmet target unmet, measured.
summary_line() {
  if [ -n "${TABLOOM_BENCH_SUMMARY:-}" ]; then
    printf '%s\t%s\t%s\t%s\n' "$@" >>"$TABLOOM_BENCH_SUMMARY"
  fi
}

ratio() {  # ratio A B: A / B to two decimals, or "-" where either is not a number
  awk -v a="$1" -v b="$2" 'BEGIN {
    if (a !~ /^[0-9.]+$/ || b !~ /^[0-9.]+$/ || b == 0) print "-"; else printf "%.2f", a / b }'
}

# callgrind_total FILE: the instructions of the whole process, dynamic loading included.
callgrind_total() {
  awk '/^(summary|totals):/ { print $2; exit }' "$1"
}

# instructions_by_object FILE WIDTH: where the instructions of a callgrind run go, the six
# objects that spend most: each object's own share (calls into other objects are counted where
# they land), the count WIDTH characters wide.
instructions_by_object() {
  awk -v width="$2" '
    function object(text,   id, rest) {
      if (match(text, /^\([0-9]+\)/)) {
        id = substr(text, 2, RLENGTH - 2)
        rest = substr(text, RLENGTH + 2)
        if (rest != "") names[id] = rest
        return names[id]
      }
      return text
    }
    /^ob=/  { current = object(substr($0, 4)); next }
    /^cob=/ { object(substr($0, 5)); next }
    /^calls=/ { skip = 1; next }
    /^[0-9+*-]/ {
      if (skip) { skip = 0; next }
      self[current] += $2; total += $2
    }
    END {
      format = "%" width "d %5.1f%%  %s\n"
      for (o in self) printf format, self[o], 100 * self[o] / total, o
    }' "$1" | sort -rn | head -n 6
}

# bench_binaries NAME BUILD FILE...: BIN, the absolute path of the build folder BUILD, where
# every FILE must be (the programs executable, the resource modules *.rc present); else NAME
# says what is missing and the benchmark ends.
bench_binaries() {
  local name=$1 build=$2 file
  shift 2
  if [ ! -d "$build" ]; then
    echo "$name: no build folder $build" >&2
    exit 1
  fi
  BIN=$(cd "$build" && pwd)
  for file in "$@"; do
    if [ ! -e "$BIN/$file" ] || { [[ "$file" != *.rc ]] && [ ! -x "$BIN/$file" ]; }; then
      echo "$name: $BIN/$file is missing (build $build first)" >&2
      exit 1
    fi
  done
}
