#!/usr/bin/env bash
# Many machines on a clustered broker, each in a network namespace of its
# own: three nats-server nodes and TARN_MACHINES (20) machines with an
# LServer and TARN_CLIENTS (5) clients each, every namespace with its own
# loopback and a veth pair to one bridge in a hub namespace of the test's
# own (addresses 198.18.0.0/24, the range set aside for such tests, used
# nowhere else). Every LServer names the cluster by one name whose section
# lists the three nodes. All clients send numbered notifications for the
# whole run; meanwhile one machine's link is cut with nftables for
# TARN_CUT_SECONDS (12: longer than two keep-alives of 5 s, so that the
# loss is noticed) and healed. Checked (cluster/tally.py): every broadcast
# counted once on every other machine, in its sender's order; the cut
# machine's clients told BLOCAL, then BNET; what it did not hear meanwhile
# matches what its LServer logged as missed from the sequence numbers.
#
# Root only (namespaces and nftables); skipped with a message otherwise or
# when nats-server, nft or ip are missing. Bounded: every process runs
# under `timeout`, every wait has a bound, and the exit trap ends every
# process by its pid and deletes every namespace the test made.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. "$root/cluster/common.sh"
bin=${TARN_BIN:-$root/build-ci/release/bin}
machines=${TARN_MACHINES:-20}
clients=${TARN_CLIENTS:-5}
cut_seconds=${TARN_CUT_SECONDS:-12}
interval_ms=${TARN_INTERVAL_MS:-500}

skip() { echo "=== machines: SKIPPED: $* ==="; exit 0; }
[ "$(id -u)" = 0 ] || skip "needs root (network namespaces, nftables)"
for p in nats-server nft ip ss; do command -v "$p" >/dev/null || skip "$p is not installed"; done
for p in lserver cluster_peer; do
  [ -x "$bin/$p" ] || { echo "machines: $bin/$p is missing: build first" >&2; exit 1; }
done
[ "$machines" -ge 2 ] && [ "$machines" -le 200 ] || { echo "machines: 2 to 200 machines" >&2; exit 2; }

echo "=== machines: $machines machines x $clients clients, three nats-server nodes, in network namespaces ==="
work=$(mktemp -d /tmp/tarn-machines.XXXXXX)
tag="tm$$"
hub="$tag-hub"
namespaces=()
pids=()
cleanup() {
  local p ns
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  if [ "${TARN_KEEP:-0}" = 1 ]; then echo "machines: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT


# The clients reach their LServer at the address of the host name: where
# that is not a loopback address, each machine gets a hosts file of its own.
hostfix=1
getent hosts "$(hostname)" | awk '{print $1}' | grep -q '^127\.' && hostfix=0
printf '127.0.0.1 localhost %s\n' "$(hostname)" >"$work/hosts"
# Run in the background (`run_in ... &`): every step execs the next, so the
# pid that $! gives is the command's own and the exit trap's kill reaches it.
run_in() {  # namespace, command...
  local ns=$1; shift
  if [ $hostfix = 1 ]; then
    exec ip netns exec "$ns" unshare -m sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$work/hosts" "$@"
  else
    exec ip netns exec "$ns" "$@"
  fi
}

ip netns add "$hub"
namespaces+=("$hub")
ip -n "$hub" link set lo up
ip -n "$hub" link add br0 type bridge
ip -n "$hub" link set br0 up
add_host() {  # namespace, index (the veth's name in the hub), address
  local ns=$1 idx=$2 addr=$3
  ip netns add "$ns"
  namespaces+=("$ns")
  ip -n "$ns" link set lo up
  ip -n "$hub" link add "h$idx" type veth peer name eth0 netns "$ns"
  ip -n "$hub" link set "h$idx" master br0 up
  ip -n "$ns" addr add "$addr/24" dev eth0
  ip -n "$ns" link set eth0 up
}
node_addr() { echo "198.18.0.$1"; }
machine_addr() { echo "198.18.0.$((10 + $1))"; }
machine_ns() { printf '%s-m%02d' "$tag" "$1"; }
for i in 1 2 3; do add_host "$tag-n$i" "n$i" "$(node_addr $i)"; done
for m in $(seq 1 "$machines"); do add_host "$(machine_ns "$m")" "m$m" "$(machine_addr "$m")"; done

listening() { ip netns exec "$1" ss -Hltn "sport = :$2" | grep -q .; }
routes=""
for i in 1 2 3; do routes="$routes${routes:+, }nats-route://$(node_addr $i):6222"; done
for i in 1 2 3; do
  cat >"$work/n$i.conf" <<EOF
server_name: n$i
listen: $(node_addr $i):4222
max_payload: 8MB
jetstream { store_dir: "$work/js$i" }
cluster {
  name: tarn-test
  listen: $(node_addr $i):6222
  routes: [$routes]
}
mqtt { listen: $(node_addr $i):1883 }
EOF
  ip netns exec "$tag-n$i" timeout --kill-after=5 300 nats-server -c "$work/n$i.conf" >"$work/n$i.log" 2>&1 &
  pids+=("$!")
done
for i in 1 2 3; do
  wait_for 30 listening "$tag-n$i" 1883 || { echo "machines: node $i did not start"; tail "$work/n$i.log"; exit 1; }
done
wait_for 30 grep -q "JetStream cluster new metadata leader\|Self is new JetStream cluster metadata leader" \
  "$work"/n*.log || { echo "machines: no JetStream leader"; tail "$work"/n*.log; exit 1; }

{
  printf 'keepalive = 5\n[mqtt://tarn-bus]\n'
  for i in 1 2 3; do printf 'node = %s:1883\n' "$(node_addr $i)"; done
} >"$work/lserver.conf"
chmod 600 "$work/lserver.conf"
for m in $(seq 1 "$machines"); do
  run_in "$(machine_ns "$m")" timeout --kill-after=5 280 "$bin/lserver" --address 127.0.0.1 --port 7061 \
    --config "$work/lserver.conf" --log "$work/m$m.log" --idle-exit 120 &
  pids+=("$!")
done
for m in $(seq 1 "$machines"); do
  wait_for 15 listening "$(machine_ns "$m")" 7061 || { echo "machines: LServer m$m did not start"; exit 1; }
  run_in "$(machine_ns "$m")" timeout --kill-after=5 260 "$bin/cluster_peer" --port 7061 --machine "m$m" \
    --clients "$clients" --server mqtt://tarn-bus --count 100000 --interval-ms "$interval_ms" \
    --go "$work/go" --stop "$work/stop" --stop-sending "$work/enough" --out "$work/m$m.rep" --max-seconds 240 &
  pids+=("$!")
done
for m in $(seq 1 "$machines"); do
  wait_for 90 bnet_ready "$work/m$m.log" "$clients" ||
    { echo "machines: m$m's clients are not BNET"; tail -20 "$work/m$m.log"; exit 1; }
done
echo "machines: every client BNET"

go_us=$(now_us)
touch "$work/go"
sleep 8
# The cut: everything through the machine's link is dropped, loopback not.
cut_us=$(now_us)
ip netns exec "$(machine_ns 1)" nft -f - <<'EOF'
table inet tarncut {
  chain in { type filter hook input priority 0; policy accept; iifname "eth0" drop; }
  chain out { type filter hook output priority 0; policy accept; oifname "eth0" drop; }
}
EOF
echo "machines: m1's link cut for $cut_seconds s"
sleep "$cut_seconds"
heal_us=$(now_us)
ip netns exec "$(machine_ns 1)" nft delete table inet tarncut
echo "machines: m1's link healed"
wait_for 40 connected_again "$work/m1.log" || { echo "machines: m1 did not reconnect"; tail "$work/m1.log"; exit 1; }
sleep 4
touch "$work/enough"
for m in $(seq 1 "$machines"); do wait_for 30 test -f "$work/m$m.rep.sent" || { echo "machines: m$m did not finish"; exit 1; }; done
sleep 3
touch "$work/stop"
for m in $(seq 1 "$machines"); do wait_for 60 test -s "$work/m$m.rep" || { echo "machines: m$m wrote no report"; exit 1; }; done

set +e
logs=()
for m in $(seq 1 "$machines"); do logs+=(--log "m$m=$work/m$m.log"); done
# nats-server drops a QoS 1 message now and then under load (seen with 2.9):
# allowed, as long as the receiving LServer counted each one missed.
python3 "$root/cluster/tally.py" --report "$work"/m*.rep "${logs[@]}" --broker-may-lose \
  --event "m1:$cut_us:$heal_us" --blocal-within 13 --bnet-within 20 --go-us "$go_us" --steady-until-us "$cut_us" \
  | tee "$work/tally.txt"
status=${PIPESTATUS[0]}
set -e
if [ "$status" != 0 ]; then
  echo "machines: FAILED; m1's broker lines:"
  grep "broker" "$work/m1.log" | tail -15
  exit 1
fi
echo "=== machines: passed ==="
