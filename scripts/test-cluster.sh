#!/usr/bin/env bash
# The network link on a real clustered broker: three nodes on 127.0.0.1 and
# four LServers. TARN_ENGINE says which: `rabbitmq` (the default: three
# RabbitMQ nodes with the MQTT plugin, quorum queues for the kept sessions)
# or `nats` (three nats-server nodes: routes, JetStream and the MQTT
# interface). m1, m2 and m4 select one node each by its address; m3 selects
# a cluster name whose section lists two nodes (the nodes of m1 and m2).
# Every LServer's clients send numbered notifications; meanwhile the node m3
# is on is killed and later started again. Checked (cluster/tally.py): every
# notification reaches every other client once, in its sender's order,
# across nodes; m3's clients are told BLOCAL at once and BNET again through
# the other node, the clients of the killed node's own LServer when it is
# back. On RabbitMQ nothing is lost: the broker keeps each LServer's session
# (what it was sent while away follows when it is back). NATS drops a QoS 1
# message now and then: at most TARN_NATS_MAX_LOST (0.02) of the broadcasts
# may be lost there, each one counted missed by its receiving LServer.
#
# Uses the release build (TARN_BIN, default build-ci/release/bin). Skipped
# with a message when the engine is not installed. Bounded: every process
# runs under `timeout`, and everything started is ended by its pid at exit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. "$root/cluster/common.sh"
. "$root/cluster/rabbit.sh"
bin=${TARN_BIN:-$root/build-ci/release/bin}
engine=${TARN_ENGINE:-rabbitmq}
case $engine in
  rabbitmq)
    rabbit_available || { echo "=== cluster: SKIPPED: rabbitmq-server is not installed (Debian package rabbitmq-server) ==="; exit 0; } ;;
  nats)
    nats=$(command -v nats-server || true)
    [ -n "$nats" ] || { echo "=== cluster (nats): SKIPPED: nats-server is not installed (Debian package nats-server) ==="; exit 0; } ;;
  *) echo "cluster: TARN_ENGINE is rabbitmq or nats, not \"$engine\"" >&2; exit 2 ;;
esac
for p in lserver cluster_peer tarn; do
  [ -x "$bin/$p" ] || { echo "cluster: $bin/$p is missing: build first" >&2; exit 1; }
done

echo "=== cluster: three $engine nodes on 127.0.0.1 ==="
work=$(mktemp -d /tmp/tarn-cluster.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ "${TARN_KEEP:-0}" = 1 ]; then echo "cluster: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

listening() { ss -Hltn "sport = :$1" | grep -q .; }

# Sixty ports nobody listens on: forty for RabbitMQ's own (epmd,
# distribution, tools), three MQTT listeners, four LServers, six for NATS;
# below the ephemeral range, so that no outgoing connection (a node dialling
# a route that is not up yet) can take one first.
for try in 1 2 3 4 5; do
  base=$((20000 + RANDOM % 12000))
  ok=1
  for i in $(seq 0 59); do listening $((base + i)) && ok=0; done
  [ $ok = 1 ] && break
done
[ $ok = 1 ] || { echo "cluster: no free ports found" >&2; exit 1; }
mqtt_port() { echo $((base + 40 + $1 - 1)); }
lserver_port() { echo $((base + 43 + $1 - 1)); }
client_port() { echo $((base + 47 + $1 - 1)); }
route_port() { echo $((base + 50 + $1 - 1)); }

node_pid=()
if [ "$engine" = rabbitmq ]; then
  rabbit_work=$work rabbit_base=$base rabbit_bound=240 rabbit_run=""
  rabbit_mqtt_listener() { echo "127.0.0.1:$(mqtt_port "$1")"; }
  start_node() { rabbit_start_node "$1"; }
  kill_node() { rabbit_kill_node "$1"; }
  rabbit_start_cluster 90 || exit 1
else
  routes=""
  for i in 1 2 3; do routes="$routes nats-route://127.0.0.1:$(route_port $i)"; done
  start_node() {  # index
    local i=$1
    cat >"$work/n$i.conf" <<EOF
server_name: n$i
listen: 127.0.0.1:$(client_port $i)
max_payload: 8MB
jetstream { store_dir: "$work/js$i" }
cluster {
  name: tarn-test
  listen: 127.0.0.1:$(route_port $i)
  routes: [$(echo $routes | sed 's/ /, /g')]
}
mqtt { listen: 127.0.0.1:$(mqtt_port $i) }
EOF
    timeout --kill-after=5 240 "$nats" -c "$work/n$i.conf" >>"$work/n$i.log" 2>&1 &
    node_pid[$i]=$!
    pids+=("$!")
  }
  kill_node() { kill -KILL "$(pgrep -P "${node_pid[$1]}")"; }
  for i in 1 2 3; do start_node $i; done
  for i in 1 2 3; do
    wait_for 30 listening "$(mqtt_port $i)" || { echo "cluster: node $i did not start"; tail "$work/n$i.log"; exit 1; }
  done
  # JetStream (and so MQTT) serves once the cluster has a metadata leader.
  wait_for 30 grep -q "JetStream cluster new metadata leader\|Self is new JetStream cluster metadata leader" \
    "$work"/n*.log || { echo "cluster: no JetStream leader"; tail "$work"/n*.log; exit 1; }
fi
echo "cluster: nodes up after $SECONDS s"

# The machines: an LServer and three clients each.
clients=3
# A killed node's connections end at once (its sockets close). On NATS the
# keep-alive has to outlast a surviving node's stalls while the cluster
# recovers, which on two cores reached 14 s; RabbitMQ takes the default.
# NATS closes the kept sessions of the surviving nodes too while it moves
# their streams' leaders, so there the sessions are clean (session_expiry
# = 0) and what a moved LServer misses meanwhile is counted missed.
settings=""
[ "$engine" = nats ] && settings=$'keepalive = 30\nsession_expiry = 0'
printf '%s\n' "$settings" >"$work/pinned.conf"
printf '%s\n[mqtt://tarn-bus]\nnode = 127.0.0.1:%s\nnode = 127.0.0.1:%s\n' \
  "$settings" "$(mqtt_port 1)" "$(mqtt_port 2)" >"$work/bus.conf"
chmod 600 "$work"/*.conf
server_of=([1]="127.0.0.1:$(mqtt_port 1)" [2]="127.0.0.1:$(mqtt_port 2)" [3]="mqtt://tarn-bus"
           [4]="127.0.0.1:$(mqtt_port 3)")
for m in 1 2 3 4; do
  conf=$work/pinned.conf
  [ $m = 3 ] && conf=$work/bus.conf
  timeout --kill-after=5 200 "$bin/lserver" --port "$(lserver_port $m)" --address 127.0.0.1 --config "$conf" \
    --log "$work/m$m.log" --verbose --idle-exit 60 &
  pids+=("$!")
done
for m in 1 2 3 4; do
  wait_for 10 listening "$(lserver_port $m)" || { echo "cluster: LServer m$m did not start"; exit 1; }
  timeout --kill-after=5 150 "$bin/cluster_peer" --port "$(lserver_port $m)" --machine "m$m" --clients $clients \
    --server "${server_of[$m]}" --count 600 --interval-ms 100 --go "$work/go" --stop "$work/stop" --stop-sending "$work/enough" \
    --out "$work/m$m.rep" --max-seconds 140 &
  pids+=("$!")
done
for m in 1 2 3 4; do
  wait_for 60 bnet_ready "$work/m$m.log" $clients ||
    { echo "cluster: m$m's clients are not BNET"; tail -20 "$work/m$m.log"; exit 1; }
done

# m3 took one of its two nodes: that one dies while notifications flow.
victim=1
grep -q "connected through node mqtt://127.0.0.1:$(mqtt_port 2)" "$work/m3.log" && victim=2
go_us=$(now_us)
touch "$work/go"
sleep 4
kill_us=$(now_us)
kill_node "$victim"
echo "cluster: node n$victim killed (m3 and m$victim were on it)"
sleep 4
restart_us=$(now_us)
start_node $victim
echo "cluster: node n$victim started again"
# Sending goes on until both are back and a while after, so that what they
# missed shows in the sequence numbers.
for m in 3 $victim; do
  wait_for 40 connected_again "$work/m$m.log" || { echo "cluster: m$m did not reconnect"; tail "$work/m$m.log"; exit 1; }
done
sleep 3
touch "$work/enough"
for m in 1 2 3 4; do wait_for 60 test -f "$work/m$m.rep.sent" || { echo "cluster: m$m did not finish"; exit 1; }; done
sleep 3  # the last notifications on their way
# What each LServer says it missed, while its clients still use the link.
status=()
for m in 1 2 3 4; do
  timeout 10 "$bin/tarn" status -p "$(lserver_port $m)" --json >"$work/m$m.status" ||
    { echo "cluster: no status from m$m"; exit 1; }
  status+=(--status "m$m=$work/m$m.status")
done
touch "$work/stop"
for m in 1 2 3 4; do wait_for 30 test -s "$work/m$m.rep" || { echo "cluster: m$m wrote no report"; exit 1; }; done

args=()
for m in 1 2 3 4; do args+=(--log "m$m=$work/m$m.log"); done
set +e
# nats-server drops a QoS 1 message now and then under load (seen with 2.9):
# a bounded share, each one counted missed by the receiving LServer.
# RabbitMQ's node takes several seconds to serve again once restarted.
lose=(--keeps-sessions)
bnet_within=25
if [ "$engine" = nats ]; then lose=(--max-lost-share "${TARN_NATS_MAX_LOST:-0.02}"); bnet_within=15; fi
python3 "$root/cluster/tally.py" --report "$work"/m?.rep "${args[@]}" "${lose[@]}" "${status[@]}" \
  --event "m3:$kill_us:$kill_us" --event "m$victim:$kill_us:$restart_us" --blocal-within 2 --bnet-within $bnet_within \
  --go-us "$go_us" --steady-until-us "$kill_us" | tee "$work/tally.txt"
status=${PIPESTATUS[0]}
set -e
if [ "$status" != 0 ]; then
  echo "cluster: FAILED; logs:"
  # The broker lines that tell what happened to a link, not the routine
  # ones of every notification from the network.
  for m in 1 2 3 4; do echo "--- m$m"; grep "broker" "$work/m$m.log" | grep -v "a notification from the network" | tail -20; done
  for n in 1 2 3; do
    echo "--- node n$n"
    grep -iE "mqtt|jetstream|error|warn" "$work/n$n.log" "$work/r$n.log" 2>/dev/null | tail -12 || true
  done
  exit 1
fi
echo "=== cluster ($engine): passed in $SECONDS s ==="
