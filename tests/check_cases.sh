#!/usr/bin/env bash
# Compares the cases each test program holds (--gtest_list_tests) with the
# cases ctest registered for it (a case whose name ctest's discovery misreads
# would otherwise never run), and checks that every case name reads as words:
# at most MAX_NAME characters, a parameterised case named rather than
# numbered, its parameter shown by what it means rather than as raw bytes.
#   check_cases.sh BUILD_DIR PROGRAMS_FILE
# PROGRAMS_FILE holds one line per test program: "PATH cases" when ctest
# registers its cases one by one, "PATH whole" when it runs as one test.
set -euo pipefail
export LC_ALL=C
build=$1
programs=$2
MAX_NAME=${MAX_NAME:-120}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The cases ctest runs, as "PROGRAM<TAB>FILTER", one per registered test.
(cd "$build" && ctest -N -V) |
  sed -n 's/^[0-9]*: Test command: \([^ ]*\) "--gtest_filter=\(.*\)" "--gtest_also_run_disabled_tests".*$/\1\t\2/p' |
  sort >"$work/registered"

fail=0
while read -r program kind; do
  name=$(basename "$program")
  if ! "$program" --gtest_list_tests >"$work/list" 2>"$work/err"; then
    echo "$name: --gtest_list_tests failed:"; cat "$work/err"; fail=1; continue
  fi
  # Full case names, each with the description gtest gives its parameter.
  awk '
    /^[^ ]/ { suite = $1; next }
    /^  / {
      line = substr($0, 3); desc = ""
      i = index(line, "  # ")
      if (i) { desc = substr(line, i + 4); line = substr(line, 1, i - 1) }
      print suite line "\t" desc
    }' "$work/list" >"$work/cases"
  cut -f1 "$work/cases" | sort >"$work/held"

  if [ "$kind" = cases ]; then
    awk -F'\t' -v p="$program" '$1 == p { print $2 }' "$work/registered" | sort >"$work/run"
    if ! cmp -s "$work/held" "$work/run"; then
      echo "$name holds $(wc -l <"$work/held") cases, ctest registers $(wc -l <"$work/run"):"
      comm -23 "$work/held" "$work/run" | sed 's/^/  not registered: /' | head -20
      comm -13 "$work/held" "$work/run" | sed 's/^/  registered, not held: /' | head -20
      fail=1
    fi
  fi

  awk -F'\t' -v max="$MAX_NAME" -v prog="$name" '
    function bad(why) { printf "%s: %s: %s\n", prog, $1, why; status = 1 }
    length($1) > max { bad("name longer than " max " characters") }
    $2 ~ /^GetParam\(\) = / {
      n = split($1, part, "/")
      if (part[n] ~ /^[0-9]+$/) bad("parameterised case numbered, not named (give INSTANTIATE_TEST_SUITE_P a name generator)")
      if ($2 ~ /-byte object </) bad("parameter shown as raw bytes (give its type a PrintTo)")
      if ($2 ~ /[\001-\037\177]/) bad("parameter shown with control characters")
    }
    END { exit status }' "$work/cases" || fail=1
done <"$programs"

if [ "$fail" -ne 0 ]; then
  echo "check_cases: the test programs and ctest disagree, or a case name does not read as words"
  exit 1
fi
echo "check_cases: $(wc -l <"$work/registered") cases registered, each held by its program, every name in words"
