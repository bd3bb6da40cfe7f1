#!/usr/bin/env bash
# Many machines on a clustered broker, each in a network namespace of its
# own: three RabbitMQ nodes (TARN_ENGINE=nats: three nats-server nodes) and
# TARN_MACHINES (10) machines with an LServer and TARN_CLIENTS (3) clients
# each, every machine with its own loopback, host name and a veth pair to
# one bridge in a hub namespace of the test's own (addresses
# 198.18.0.0/16, the range set aside for such tests, used nowhere else).
# Every LServer names the cluster by one name whose section lists the three
# nodes. All clients send numbered notifications for the whole run;
# meanwhile one machine's link is cut with nftables for TARN_CUT_SECONDS
# (30) and healed. Checked (cluster/tally.py): every broadcast once on every
# other machine, in its sender's order; the cut machine's clients told
# BLOCAL within 3 s, then BNET again; on RabbitMQ nothing lost, what was
# sent to the cut machine meanwhile included (the broker keeps its
# session); on NATS (clean sessions) what the cut machine missed is counted
# missed, and at most TARN_NATS_MAX_LOST (0.02) of the other broadcasts may
# be lost, each one counted missed by its receiving LServer.
#
# The RabbitMQ nodes share one namespace (their Erlang distribution on its
# loopback, each node's MQTT listener on an address of its own); they keep
# the sessions in classic queues (TARN_RABBIT_QUEUES=quorum for quorum
# queues, which survive a node's death but cost three disk writes a
# delivery: see docs/lserver.md). TARN_RABBIT_CONF adds lines to each
# node's rabbitmq.conf, TARN_RABBIT_ERL replaces its Erlang VM flags.
#
# Root only (namespaces and nftables); skipped with a message otherwise or
# when the engine, nft or ip are missing. Bounded: every process runs
# under `timeout`, every wait has a bound, and the exit trap ends every
# process by its pid and deletes every namespace the test made.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. "$root/cluster/common.sh"
. "$root/cluster/rabbit.sh"
bin=${TARN_BIN:-$root/build-ci/release/bin}
engine=${TARN_ENGINE:-rabbitmq}
machines=${TARN_MACHINES:-10}
clients=${TARN_CLIENTS:-3}
cut_seconds=${TARN_CUT_SECONDS:-30}
interval_ms=${TARN_INTERVAL_MS:-500}

skip() { echo "=== machines: SKIPPED: $* ==="; exit 0; }
[ "$(id -u)" = 0 ] || skip "needs root (network namespaces, nftables)"
for p in nft ip ss unshare; do command -v "$p" >/dev/null || skip "$p is not installed"; done
case $engine in
  rabbitmq) rabbit_available || skip "rabbitmq-server is not installed (Debian package rabbitmq-server)" ;;
  nats) command -v nats-server >/dev/null || skip "nats-server is not installed" ;;
  *) echo "machines: TARN_ENGINE is rabbitmq or nats, not \"$engine\"" >&2; exit 2 ;;
esac
for p in lserver cluster_peer; do
  [ -x "$bin/$p" ] || { echo "machines: $bin/$p is missing: build first" >&2; exit 1; }
done
[ "$machines" -ge 2 ] && [ "$machines" -le 250 ] || { echo "machines: 2 to 250 machines" >&2; exit 2; }

echo "=== machines: $machines machines x $clients clients, three $engine nodes, in network namespaces ==="
work=$(mktemp -d /tmp/tarn-machines.XXXXXX)
# Every namespace's name starts with the test's own tag and its pid.
tag="tarn-machines-$$"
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

# Each machine has a host name of its own (an LServer's broker session is
# named after its machine, user and port), which its hosts file maps to its
# loopback: the clients reach their LServer at the host name's address.
# Run in the background (`run_in ... &`): every step execs the next, so the
# pid that $! gives is the command's own and the exit trap's kill reaches it.
run_in() {  # machine number, command...
  local m=$1; shift
  local name
  name=$(printf 'tarn-m%03d' "$m")
  [ -f "$work/hosts-$m" ] || printf '127.0.0.1 localhost %s\n' "$name" >"$work/hosts-$m"
  exec ip netns exec "$(machine_ns "$m")" unshare -m -u sh -c \
    'hostname "$0" && mount --bind "$1" /etc/hosts && shift && exec "$@"' "$name" "$work/hosts-$m" "$@"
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
  ip -n "$ns" addr add "$addr/16" dev eth0
  ip -n "$ns" link set eth0 up
}
node_addr() { echo "198.18.0.$1"; }
machine_addr() { echo "198.18.1.$1"; }
machine_ns() { printf '%s-m%03d' "$tag" "$1"; }
if [ "$engine" = rabbitmq ]; then
  # One namespace for the three nodes, an address each.
  add_host "$tag-br" "br" "$(node_addr 1)"
  for i in 2 3; do ip -n "$tag-br" addr add "$(node_addr $i)/16" dev eth0; done
else
  for i in 1 2 3; do add_host "$tag-n$i" "n$i" "$(node_addr $i)"; done
fi
for m in $(seq 1 "$machines"); do add_host "$(machine_ns "$m")" "m$m" "$(machine_addr "$m")"; done

listening() { ip netns exec "$1" ss -Hltn "sport = :$2" | grep -q .; }
if [ "$engine" = rabbitmq ]; then
  rabbit_work=$work rabbit_base=40000 rabbit_bound=600 rabbit_run="ip netns exec $tag-br"
  rabbit_queue_type=${TARN_RABBIT_QUEUES:-classic}
  rabbit_extra_conf=${TARN_RABBIT_CONF:-} rabbit_erl_args=${TARN_RABBIT_ERL-$rabbit_erl_default}
  rabbit_mqtt_listener() { echo "$(node_addr "$1"):1883"; }
  rabbit_start_cluster 120 || exit 1
else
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
    ip netns exec "$tag-n$i" timeout --kill-after=5 600 nats-server -c "$work/n$i.conf" >"$work/n$i.log" 2>&1 &
    pids+=("$!")
  done
  for i in 1 2 3; do
    wait_for 30 listening "$tag-n$i" 1883 || { echo "machines: node $i did not start"; tail "$work/n$i.log"; exit 1; }
  done
  wait_for 30 grep -q "JetStream cluster new metadata leader\|Self is new JetStream cluster metadata leader" \
    "$work"/n*.log || { echo "machines: no JetStream leader"; tail "$work"/n*.log; exit 1; }
fi
echo "machines: nodes up after $SECONDS s"

{
  # NATS closes kept sessions while it moves stream leaders: clean ones there.
  [ "$engine" = nats ] && printf 'session_expiry = 0\n'
  printf '[mqtt://tarn-bus]\n'
  for i in 1 2 3; do printf 'node = %s:1883\n' "$(node_addr $i)"; done
} >"$work/lserver.conf"
chmod 600 "$work/lserver.conf"
for m in $(seq 1 "$machines"); do
  run_in "$m" timeout --kill-after=5 $((cut_seconds + 500)) "$bin/lserver" --address 127.0.0.1 --port 7061 \
    --config "$work/lserver.conf" --log "$work/m$m.log" --verbose --idle-exit 120 &
  pids+=("$!")
done
for m in $(seq 1 "$machines"); do
  wait_for 15 listening "$(machine_ns "$m")" 7061 || { echo "machines: LServer m$m did not start"; exit 1; }
  run_in "$m" timeout --kill-after=5 $((cut_seconds + 480)) "$bin/cluster_peer" --port 7061 --machine "m$m" \
    --clients "$clients" --server mqtt://tarn-bus --count 100000 --interval-ms "$interval_ms" \
    --go "$work/go" --stop "$work/stop" --stop-sending "$work/enough" --out "$work/m$m.rep" --max-seconds $((cut_seconds + 460)) &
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
# a bounded share, each one counted missed by the receiving LServer.
lose=(--keeps-sessions)
[ "$engine" = nats ] && lose=(--max-lost-share "${TARN_NATS_MAX_LOST:-0.02}")
python3 "$root/cluster/tally.py" --report "$work"/m*.rep "${logs[@]}" "${lose[@]}" \
  --event "m1:$cut_us:$heal_us" --blocal-within 3 --bnet-within 15 --go-us "$go_us" --steady-until-us "$cut_us" \
  | tee "$work/tally.txt"
status=${PIPESTATUS[0]}
set -e
# The cut is logged with its cause.
if ! grep -q "connection lost (node mqtt://[0-9.:]*: no answer from the broker for 1.5 s)" "$work/m1.log" ||
  grep -q "Unknown error" "$work"/m*.log; then
  echo "machines: FAIL: the cut is not logged as \"no answer from the broker for 1.5 s\""
  status=1
fi
if [ "$status" != 0 ]; then
  echo "machines: FAILED; m1's broker lines:"
  grep "broker" "$work/m1.log" | grep -v "a notification from the network" | tail -15
  exit 1
fi
echo "=== machines ($engine): passed in $SECONDS s ==="
