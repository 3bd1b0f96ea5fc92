#!/usr/bin/env bash
# Checks the log of a fuzz target's smoke run (its build and progress lines,
# written by scripts/test.sh): a line with a compiler warning fails the test
# command even where the fuzz build was not told to fail on one. Each such
# line is shown with its number; a log that cannot be read fails too, so that
# a run that wrote none never passes the check.
set -euo pipefail
usage() {
  echo "usage: bash scripts/fuzz_log_check.sh LOG"
  echo "Fails (status 1) where the fuzz smoke run's log LOG holds a line with \"warning:\","
  echo "shown with its number on standard error; status 2 where LOG cannot be read."
}
case "$#:${1:-}" in
  1:-h|1:--help) usage; exit 0 ;;
  1:-*) echo "fuzz_log_check: unknown option $1" >&2; usage >&2; exit 2 ;;
  1:*) ;;
  *) echo "fuzz_log_check: one log file, not $# arguments" >&2; usage >&2; exit 2 ;;
esac
log=$1
if [[ ! -f "$log" || ! -r "$log" ]]; then
  echo "fuzz_log_check: no readable log $log" >&2
  exit 2
fi
if grep -n "warning:" "$log" >&2; then
  echo "fuzz_log_check: the build logged in $log printed the compiler warnings above" >&2
  exit 1
fi
