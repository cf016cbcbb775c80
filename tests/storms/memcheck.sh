#!/bin/sh
# Runs valgrind memcheck with the arguments given; status 77 (a skip for
# ctest) when valgrind is not installed, so the memory checks never vanish.
if ! command -v valgrind >/dev/null 2>&1; then
  echo "valgrind is not installed (scripts/install-deps.sh installs it): skipped"
  exit 77
fi
exec valgrind "$@"
