#!/usr/bin/env bash
# Runs the examples of the template guide (docs/templates.md), so that the guide cannot drift
# from the program. The guide's fenced blocks, by their language word:
#
#   ```sql            statements for the guide's database; every later example starts from a
#                     fresh database made of all sql blocks so far
#   ```file NAME      a file that the next example finds in its folder (an error page, a
#                     head file); it is gone for the examples after it
#   ```template       an example's template
#   ```request        the request a web server hands over: "GET /name.html?query" or
#                     "POST /name.html", then "Cookie: ..." lines and a "Content-Type: ..."
#                     line, then an empty line and the posted body (its lines joined as they
#                     are, or, for a multipart/form-data body, each ended by CR LF). The
#                     template is written under that name; without a request block the
#                     example is "GET /example.html". Files a form sends go to the folder
#                     uploads/ beside it (TABLOOM_UPLOAD_DIR)
#   ```batch          instead of a request, a command line: NAME=VALUE words set variables,
#                     then "tabloom" and its words
#   ```page           what the visitor gets: the page after the response header (or, in a
#                     batch run, the output file; an error page goes to standard output)
#   ```header         the response's header lines (a CGI request); a cookie's Expires date,
#                     which depends on when the request ran, is shown as
#                     "Expires=<now + Max-Age>" once it is checked to be that
#   ```mail           the mailer's command lines as they arrived, each followed by the
#                     message file it was given to send
#   ```written NAME   a file that the request left in its working directory
#   ```state          a query run on the database after the request, then what it prints
#   ```check          before the page block: what `tabloom --check --database` prints for the
#                     example's template (run in its folder); without one, an example before
#                     the Pitfalls must check clean
#
# A page, mail, written or state block is compared byte for byte. The line end that closes a
# block is part of its text, except after the word "noeol" (```page noeol, ```written NAME
# noeol): then the text ends without one. Every template block must be followed by its page
# block.
set -euo pipefail
GUIDE=$(realpath "$2")
WORK=$(mktemp -d /tmp/tabloom-guide.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# The program as it is installed, with its resource modules beside it, and beside it too (where
# tabloom looks for its mailer first) a mailer that records how it was called and what it was
# given, and sends nothing. A message file's name differs in every request; the record shows
# it as notify-<pid>-<random>.txt.
mkdir -p "$WORK/bin"
cp "$1" "$(dirname "$1")"/kelres.rc "$(dirname "$1")"/kelsub_res.rc "$WORK/bin/"
BINARY=$WORK/bin/tabloom
# Every run goes through the program the process tests run tabloom under, when one is named
# (scripts/memcheck.sh: valgrind, which exits with 99 when it finds an error).
read -r -a WRAPPER <<< "${TABLOOM_TEST_WRAPPER:-}"
cat > "$WORK/bin/blat" <<'MAILER'
#!/usr/bin/env bash
shown() {
  case "$1" in
    notify-*-*.txt | */notify-*-*.txt) printf '%s' 'notify-<pid>-<random>.txt' ;;
    "" | *" "* | *'"'*) printf '"%s"' "${1//\"/\\\"}" ;;
    *) printf '%s' "$1" ;;
  esac
}
{
  printf blat
  for word in "$@"; do printf ' %s' "$(shown "$word")"; done
  printf '\n'
  if [ "${1:-}" != "-install" ] && [ -f "${1:-}" ]; then
    printf -- '--- %s\n' "$(shown "$1")"
    cat -- "$1"
  fi
} >> mailer.log
MAILER
chmod 755 "$WORK/bin/blat"

database_sql=""
pending_files=()
template=""
template_line=0
check_expected=""
request=""
batch=""
example=0
dir=""
failures=0

fail() {
  echo "FAIL: example $example (docs line $template_line): $1"
  failures=$((failures + 1))
  if [ -s "$dir/stderr" ]; then
    echo "  the program's standard error:"
    tail -n 20 "$dir/stderr" | sed 's/^/    /'
  fi
}

# compare WHAT EXPECTED_TEXT ACTUAL_FILE [noeol]
compare() {
  if [ "${4:-}" = noeol ]; then
    printf '%s' "${2%$'\n'}" > "$dir/expected"
  else
    printf '%s' "$2" > "$dir/expected"
  fi
  if [ ! -f "$3" ]; then
    fail "$1: no $(basename "$3")"
  elif ! cmp -s "$dir/expected" "$3"; then
    fail "$1 differs (- guide, + program)"
    diff -u "$dir/expected" "$3" | tail -n +3 | sed 's/^/    /' || true
  fi
}

# check_template MODE NAME: every example before the Pitfalls checks clean, with its database
# (the pitfalls' own findings are cases of the check's table test).
check_template() {
  local status=0
  (cd "$dir" && env -i "${base_env[@]}" "${WRAPPER[@]}" "$BINARY" --check "$1" --database "$2" \
    > "$dir/check" 2> "$dir/check-stderr") || status=$?
  if [ "$status" -eq 99 ] && [ ${#WRAPPER[@]} -gt 0 ]; then fail "the memory checker's report"; fi
  if [ -n "$check_expected" ]; then
    compare check "$check_expected" "$dir/check"
  elif [ "$in_pitfalls" -eq 0 ] && { [ "$status" -ne 0 ] || [ -s "$dir/check" ]; }; then
    fail "tabloom --check: exit status $status"
    sed 's/^/    /' "$dir/check" "$dir/check-stderr"
  fi
}

run_example() {
  example=$((example + 1))
  dir=$WORK/example-$example
  mkdir -p "$dir/odbc"
  mkdir -m 0700 "$dir/locks"
  if [ -n "$database_sql" ]; then sqlite3 "$dir/db.sqlite" <<< "$database_sql"; fi
  # DontDLClose: the leak check finds the driver in the stacks of its leak (tests/lsan.supp).
  printf '[SQLite3]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\nDontDLClose=1\n' \
    >"$dir/odbc/odbcinst.ini"
  # Two names for the one database: "Default", which a template gets without asking, and
  # "Shop", which examples name.
  printf '[%s]\nDriver=SQLite3\nDatabase=%s\nTimeout=5000\n' Default "$dir/db.sqlite" \
    Shop "$dir/db.sqlite" > "$dir/odbc/odbc.ini"
  local name
  for name in "${pending_files[@]}"; do cp "$WORK/pending/$name" "$dir/$name"; done
  pending_files=()
  local base_env=(PATH="/usr/bin:/bin" ODBCSYSINI="$dir/odbc"
    ODBCINI="$dir/odbc/odbc.ini" TABLOOM_LOCK_DIR="$dir/locks")
  # A sanitizer build reads its options from the environment (the suite's leak suppressions).
  for name in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS; do
    if [ -n "${!name:-}" ]; then base_env+=("$name=${!name}"); fi
  done

  if [ -n "$batch" ]; then
    local words assignments=() args=() word output status=0
    read -r -a words <<< "$batch"
    for word in "${words[@]}"; do
      if [ ${#args[@]} -eq 0 ] && [[ "$word" == *=* ]]; then
        # NAME='value', as a shell wants a value with "&" written.
        if [[ "$word" =~ ^([A-Za-z_][A-Za-z0-9_]*)=\'(.*)\'$ ]]; then
          word=${BASH_REMATCH[1]}=${BASH_REMATCH[2]}
        fi
        assignments+=("$word")
      else
        args+=("$word")
      fi
    done
    [ "${args[0]:-}" = tabloom ] || { fail "a batch line runs tabloom"; return; }
    local template_name=example.html
    for word in "${assignments[@]}"; do
      if [[ "$word" == PATH_TRANSLATED=* ]]; then template_name=${word#PATH_TRANSLATED=}; fi
    done
    printf '%s' "$template" > "$dir/$template_name"
    check_template "${args[1]}" "$template_name"
    (cd "$dir" && env -i "${base_env[@]}" "${assignments[@]}" "${WRAPPER[@]}" "$BINARY" \
      "${args[@]:1}" > "$dir/stdout" 2> "$dir/stderr") || status=$?
    if [ "$status" -eq 99 ] && [ ${#WRAPPER[@]} -gt 0 ]; then fail "the memory checker's report"; fi
    output=${args[3]:-}
    if [ "$status" -eq 0 ] && [ -n "$output" ]; then
      cp "$dir/$output" "$dir/actual"
    else
      sed '1,/^$/d' "$dir/stdout" > "$dir/actual"
    fi
  else
    local first method target path query="" cookie="" body="" in_body=0 line
    local content_type=application/x-www-form-urlencoded
    first=${request%%$'\n'*}
    [ -n "$first" ] || first="GET /example.html"
    method=${first%% *}
    target=${first#* }
    path=${target%%\?*}
    if [[ "$target" == *\?* ]]; then query=${target#*\?}; fi
    if [[ "$request" == *$'\n'* ]]; then
      while IFS= read -r line; do
        if [ "$in_body" -eq 1 ]; then
          body+=$line
          if [[ "$content_type" == multipart/form-data* ]]; then body+=$'\r\n'; fi
        elif [ -z "$line" ]; then
          in_body=1
        elif [[ "$line" == Cookie:\ * ]]; then
          cookie=${line#Cookie: }
        elif [[ "$line" == Content-Type:\ * ]]; then
          content_type=${line#Content-Type: }
        fi
      done <<< "${request#*$'\n'}"
    fi
    printf '%s' "$template" > "$dir/${path#/}"
    mkdir -m 0700 "$dir/uploads"
    check_template -default "${path#/}"
    local cgi_env=(GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD="$method" PATH_INFO="$path"
      PATH_TRANSLATED="$dir$path" QUERY_STRING="$query" TABLOOM_UPLOAD_DIR="$dir/uploads")
    if [ -n "$cookie" ]; then cgi_env+=(HTTP_COOKIE="$cookie"); fi
    if [ "$method" = POST ]; then
      cgi_env+=(CONTENT_TYPE="$content_type" CONTENT_LENGTH=$(printf '%s' "$body" | wc -c))
    fi
    printf '%s' "$body" > "$dir/body"
    local started ended
    started=$(date +%s)
    (cd "$dir" && env -i "${base_env[@]}" "${cgi_env[@]}" "${WRAPPER[@]}" "$BINARY" < "$dir/body" \
      > "$dir/stdout" 2> "$dir/stderr") ||
      fail "exit status $? of a CGI request"
    ended=$(date +%s)
    sed '1,/^$/d' "$dir/stdout" > "$dir/actual"
    sed '/^$/,$d' "$dir/stdout" > "$dir/header"
    expires_shown "$started" "$ended"
  fi
}

# The header lines with each "Max-Age=N; Expires=DATE" whose DATE is N seconds after the
# request (between its start, less the second the program's clock may lag, and its end) shown
# as "Max-Age=N; Expires=<now + Max-Age>".
expires_shown() {
  local started=$1 ended=$2 line age when out=""
  while IFS= read -r line; do
    if [[ "$line" =~ Max-Age=([0-9]+)\;\ Expires=([^;]*) ]]; then
      age=${BASH_REMATCH[1]}
      when=$(date -u -d "${BASH_REMATCH[2]}" +%s 2> /dev/null || echo 0)
      # The program reads time(), the seconds of the kernel's last tick: at a second's turn it
      # still shows the one before for some milliseconds after date has shown the next.
      if [ "$when" -ge $((started - 1 + age)) ] && [ "$when" -le $((ended + age)) ]; then
        line=${line/"Expires=${BASH_REMATCH[2]}"/"Expires=<now + Max-Age>"}
      fi
    fi
    out+=$line$'\n'
  done < "$dir/header"
  printf '%s' "$out" > "$dir/header"
}

handle_block() {  # KIND INFO TEXT
  local kind=$1 info=${2%% *} text=$3 eol=""
  if [[ " $2 " == *" noeol "* ]]; then eol=noeol; fi
  case "$kind" in
    sql)
      database_sql+=$text
      ;;
    file)
      mkdir -p "$WORK/pending"
      printf '%s' "$text" > "$WORK/pending/$info"
      pending_files+=("$info")
      ;;
    template)
      if [ -n "$template" ]; then fail "a template without a page block"; fi
      template=$text
      template_line=$block_line
      check_expected=""
      request=""
      batch=""
      ;;
    check)
      check_expected=$text
      ;;
    request | batch)
      [ -n "$template" ] || { echo "FAIL: docs line $block_line: a $kind block without a template"; failures=$((failures + 1)); }
      if [ "$kind" = request ]; then request=${text%$'\n'}; else batch=${text%$'\n'}; fi
      ;;
    page)
      if [ -z "$template" ]; then
        echo "FAIL: docs line $block_line: a page block without a template"
        failures=$((failures + 1))
        return
      fi
      run_example
      compare page "$text" "$dir/actual" "$eol"
      template=""
      ;;
    header)
      compare header "$text" "$dir/header" "$eol"
      ;;
    mail)
      compare mail "$text" "$dir/mailer.log" "$eol"
      ;;
    written)
      compare "file $info" "$text" "$dir/$info" "$eol"
      ;;
    state)
      local query=${text%%$'\n'*}
      sqlite3 "$dir/db.sqlite" "$query" > "$dir/state" 2>&1 || true
      compare state "${text#*$'\n'}" "$dir/state"
      ;;
  esac
}

in_block=0
in_pitfalls=0
line_no=0
while IFS= read -r line || [ -n "$line" ]; do
  line_no=$((line_no + 1))
  if [ "$in_block" -eq 0 ]; then
    if [ "$line" = "## Pitfalls" ]; then in_pitfalls=1; fi
    if [[ "$line" =~ ^\`\`\`([a-z]+)(\ (.*))?$ ]]; then
      in_block=1
      block_kind=${BASH_REMATCH[1]}
      block_info=${BASH_REMATCH[3]}
      block_text=""
      block_line=$line_no
    fi
  elif [ "$line" = '```' ]; then
    in_block=0
    handle_block "$block_kind" "$block_info" "$block_text"
  else
    block_text+=$line$'\n'
  fi
done < "$GUIDE"
if [ -n "$template" ]; then fail "a template without a page block"; fi

if [ "$example" -eq 0 ]; then
  echo "FAIL: no examples found in $GUIDE"
  exit 1
fi
if [ "$failures" -ne 0 ]; then
  echo "$failures of the guide's checks failed ($example examples)"
  exit 1
fi
echo "all $example examples of the guide render as shown"
