#!/bin/sh
# lint_manual_pages.sh PAGE...: fails on any groff warning, or mandoc lint
# finding where mandoc is installed.
set -u
failures=0
for page in "$@"; do
    warnings=$(groff -ww -z -man "$page" 2>&1)
    [ -z "$warnings" ] || { echo "$page: $warnings"; failures=$((failures + 1)); }
    if command -v mandoc >/dev/null 2>&1; then
        lint=$(mandoc -Tlint -Wwarning "$page" 2>&1)
        [ -z "$lint" ] || { echo "$lint"; failures=$((failures + 1)); }
    fi
done
[ "$failures" -eq 0 ] && echo "manual pages clean: $*"
exit "$failures"
