#!/bin/sh
# Runs a Windows program under Wine for ctest. Wine's own background
# processes (and any detached child of the test) inherit the Unix stdout
# and stderr; if those were ctest's pipe, ctest would wait for all of them.
# So the output goes to a file first.
log=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX") || exit 1
WINEDEBUG=${WINEDEBUG:--all} wine "$@" >"$log" 2>&1 </dev/null
rc=$?
cat "$log"
rm -f "$log"
exit $rc
