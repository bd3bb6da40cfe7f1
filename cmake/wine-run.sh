#!/bin/sh
# Runs a Windows program under Wine for ctest:  wine-run.sh <prog.exe> [args]
#
# Wine's own background processes (and any detached child of the test)
# inherit the Unix stdout and stderr; if those were ctest's pipe, ctest
# would wait for all of them. So the output goes to a file first.
#
# Without WINEPREFIX the 32-bit prefix beside the build's bin/ folder is
# used (and made on first use), never ~/.wine.
if [ -z "${WINEPREFIX:-}" ]; then
  WINEPREFIX=$(cd "$(dirname "$1")/.." && pwd)/wine32
  export WINEPREFIX
fi
export WINEARCH="${WINEARCH:-win32}"
export WINEDEBUG="${WINEDEBUG:--all}"
log=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX") || exit 1
wine "$@" >"$log" 2>&1 </dev/null
rc=$?
cat "$log"
rm -f "$log"
exit $rc
