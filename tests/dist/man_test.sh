#!/usr/bin/env bash
# The man pages render with man -l and draw no warning from groff -ww, at the
# width of a terminal and in plain text.
# Usage: man_test.sh MAN_SOURCE_DIR
set -euo pipefail
dir=$1
fail=0
for page in "$dir"/prom2kivo.8 "$dir"/prom2kivo-check.1; do
  warnings=$(groff -ww -man -Tutf8 -z "$page" 2>&1) || { echo "FAIL: groff exits non-zero on $page"; fail=1; }
  if [[ -n $warnings ]]; then
    echo "FAIL: groff -ww warns on $page:"; echo "$warnings"; fail=1
  fi
  out=$(MANWIDTH=80 man --warnings -l "$page" 2>"${TMPDIR:-/tmp}/man_test.$$") || { echo "FAIL: man -l exits non-zero on $page"; fail=1; }
  if [[ -s ${TMPDIR:-/tmp}/man_test.$$ ]]; then
    echo "FAIL: man -l warns on $page:"; cat "${TMPDIR:-/tmp}/man_test.$$"; fail=1
  fi
  rm -f "${TMPDIR:-/tmp}/man_test.$$"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    grep -q "^$section\$" <<<"$out" || { echo "FAIL: $page has no $section section"; fail=1; }
  done
done
for section in CONFIGURATION "LOG AND OUTPUT" SIGNALS ENVIRONMENT METRICS LIMITS FILES; do
  MANWIDTH=80 man -l "$dir"/prom2kivo.8 2>/dev/null | grep -q "^$section\$" ||
    { echo "FAIL: prom2kivo(8) has no $section section"; fail=1; }
done
if ((fail)); then exit 1; fi
echo "man pages: 2 passed, 0 failed"
