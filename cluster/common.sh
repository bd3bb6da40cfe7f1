# What the cluster scripts share (sourced): time and bounded waits.

now_us() { echo $(( $(date +%s%N) / 1000 )); }
# Polls a command until it succeeds, for at most $1 seconds.
wait_for() {
  local bound=$1; shift
  local end=$((SECONDS + bound))
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}
# An LServer's log shows at least $2 sessions granted BNET.
bnet_ready() { [ "$(grep -c -- "-> BNET" "$1" || true)" -ge "$2" ]; }
# An LServer's log shows a second broker connection (after a loss).
connected_again() { [ "$(grep -c ": connected" "$1")" -ge 2 ]; }
