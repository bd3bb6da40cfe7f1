#!/usr/bin/env bash
# A host of another language and a C++ host (tarn) exchange broadcasts
# through one LServer:
#   exchange.sh WORKDIR 'LSERVER...' 'TARN...' HOST...
# LSERVER and TARN are commands (a program, maybe behind a runner such as
# wine); the LServer takes a port the system chooses; HOST is run as HOST PORT REPOS TEXT SECONDS and must send TEXT to
# the repository, print "sent", then print "got: <text>" for the first
# broadcast it receives and end with status 0.
# Order, so that nothing races a join: the C++ listener is joined first;
# the host's text reaching it shows the host joined too (its requests go
# in order on one connection); only then does the C++ host notify.
set -euo pipefail
work=$1 lserver=$2 tarn=$3
shift 3
rm -rf "$work"
mkdir -p "$work"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
fail() {
  echo "exchange: FAILED: $*" >&2
  for f in "$work"/*; do echo "--- $f" >&2; cat "$f" >&2; done
  exit 1
}
wait_for() {  # file, fixed text, seconds
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    tr -d '\r' 2>/dev/null <"$1" | grep -qF -- "$2" && return 0
    sleep 0.1
  done
  return 1
}
repos=exchange$$
# shellcheck disable=SC2086 # the commands are words on purpose
timeout 60 $lserver --address 127.0.0.1 --port 0 --idle-exit 20 --log "$work/lserver.log" </dev/null \
  >/dev/null 2>&1 &
pids+=($!)
wait_for "$work/lserver.log" "listening at" 30 || fail "the LServer did not start"
port=$(tr -d '\r' <"$work/lserver.log" | sed -n 's/.*listening at 127\.0\.0\.1:\([0-9]*\).*/\1/p' | head -1)
[ -n "$port" ] || fail "no port in the LServer's log"
# shellcheck disable=SC2086
timeout 60 $tarn listen --port "$port" --repos "$repos" --count 1 --timeout 40 \
  >"$work/cxx.out" 2>"$work/cxx.err" </dev/null &
cxx=$!
pids+=($cxx)
wait_for "$work/cxx.err" "listening on port $port" 30 || fail "the C++ listener did not start"
timeout 60 "$@" "$port" "$repos" "from the other host" 40 >"$work/host.out" 2>"$work/host.err" </dev/null &
host=$!
pids+=($host)
# A host that ends before the listener got its text has failed.
while kill -0 "$cxx" 2>/dev/null; do
  kill -0 "$host" 2>/dev/null || { wait "$host" && rc=0 || rc=$?; kill -0 "$cxx" 2>/dev/null && fail "the host ended (status $rc) before the C++ listener got its text"; break; }
  sleep 0.05
done
wait "$cxx" || fail "the C++ listener got nothing"
tr -d '\r' <"$work/cxx.out" | grep -qxF "from the other host" || fail "the C++ listener printed another text"
wait_for "$work/host.out" "sent" 10 || fail "the host said nothing"
# shellcheck disable=SC2086
timeout 60 $tarn notify --port "$port" --repos "$repos" --all "from the C++ host" </dev/null >"$work/notify.out" 2>&1 ||
  fail "tarn notify"
rc=0
wait "$host" || rc=$?
[ "$rc" = 0 ] || fail "the host ended with status $rc"
tr -d '\r' <"$work/host.out" | grep -qxF "got: from the C++ host" || fail "the host printed another text"
echo "exchange: passed"
