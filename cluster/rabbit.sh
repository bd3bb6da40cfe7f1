# A RabbitMQ cluster of three nodes for the cluster scripts (sourced after
# common.sh). Each node is rabbitN@localhost: its Erlang distribution and its
# command port on 127.0.0.1, its MQTT listener where the caller says. The
# nodes share a cookie in a private HOME and an epmd of their own on a
# private port, which this file starts in the foreground, so that no daemon
# outlives the test. Every process runs under `timeout` and is recorded in
# the caller's `pids` array; `rabbit_node_pid[N]` is node N's own.
#
# Needs: rabbit_work (a folder), rabbit_base (a block of 40 free ports),
# rabbit_bound (seconds each node may live), rabbit_run (a command prefix
# to run the nodes with, e.g. for a network namespace; may be empty), and
# rabbit_mqtt_listener N (the address:port of node N's MQTT listener).
# rabbit_queue_type (quorum, the default, or classic) is the kind of queue
# that keeps each MQTT session; rabbit_prefetch (100) how many deliveries
# each LServer may have unacknowledged. rabbit_extra_conf (lines of rabbitmq.conf)
# and rabbit_erl_args (Erlang VM flags, instead of rabbit_erl_default) tune
# the nodes.

rabbit_server=/usr/lib/rabbitmq/bin/rabbitmq-server
# Schedulers that sleep when idle instead of spinning: three nodes share
# the machine with the LServers, and spinning took CPU they needed.
rabbit_erl_default="+sbwt none +sbwtdcpu none +sbwtdio none"
rabbit_ctl=/usr/lib/rabbitmq/bin/rabbitmqctl
rabbit_available() { [ -x "$rabbit_server" ] && [ -x "$rabbit_ctl" ] && command -v epmd >/dev/null; }

rabbit_epmd_port() { echo $((rabbit_base)); }
rabbit_amqp_port() { echo $((rabbit_base + $1)); }            # 1..3
rabbit_dist_port() { echo $((rabbit_base + 10 + $1)); }       # 11..13
rabbit_ctl_min() { echo $((rabbit_base + 20)); }              # 20..30: command-line tools

rabbit_env() {  # node: exports the environment of node N and of the tools that talk to it
  local i=$1
  export HOME="$rabbit_work/home" ERL_EPMD_ADDRESS=127.0.0.1 ERL_EPMD_PORT="$(rabbit_epmd_port)" \
    RABBITMQ_NODENAME="rabbit$i@localhost" RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 \
    RABBITMQ_NODE_PORT="$(rabbit_amqp_port "$i")" RABBITMQ_DIST_PORT="$(rabbit_dist_port "$i")" \
    RABBITMQ_CTL_DIST_PORT_MIN="$(rabbit_ctl_min)" RABBITMQ_CTL_DIST_PORT_MAX="$(($(rabbit_ctl_min) + 10))" \
    RABBITMQ_CONFIG_FILE="$rabbit_work/r$i.conf" RABBITMQ_ENABLED_PLUGINS_FILE="$rabbit_work/enabled_plugins" \
    RABBITMQ_MNESIA_BASE="$rabbit_work/mnesia" RABBITMQ_LOG_BASE="$rabbit_work/log$i" \
    RABBITMQ_LOGS="$rabbit_work/r$i.log" RABBITMQ_PID_FILE="$rabbit_work/r$i.pid" \
    RABBITMQ_CONF_ENV_FILE=/dev/null RABBITMQ_ADVANCED_CONFIG_FILE="$rabbit_work/advanced.config" \
    RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-start_epmd false -kernel inet_dist_use_interface {127,0,0,1} ${rabbit_erl_args-$rabbit_erl_default}"
}

rabbitctl() {  # node, arguments...: rabbitmqctl against node N, bounded
  local i=$1; shift
  (rabbit_env "$i"; exec $rabbit_run timeout --kill-after=5 60 "$rabbit_ctl" -n "rabbit$i@localhost" "$@")
}

rabbit_start_node() {  # node
  local i=$1
  mkdir -p "$rabbit_work/log$i"
  cat >"$rabbit_work/r$i.conf" <<EOF
listeners.tcp.default = 127.0.0.1:$(rabbit_amqp_port "$i")
mqtt.listeners.tcp.default = $(rabbit_mqtt_listener "$i")
mqtt.allow_anonymous = true
mqtt.durable_queue_type = ${rabbit_queue_type:-quorum}
mqtt.subscription_ttl = 300000
mqtt.prefetch = ${rabbit_prefetch:-100}
loopback_users = none
cluster_partition_handling = pause_minority
log.console = false
log.file.level = info
${rabbit_extra_conf:-}
EOF
  (rabbit_env "$i"; exec $rabbit_run timeout --kill-after=5 "$rabbit_bound" "$rabbit_server") \
    >>"$rabbit_work/r$i.out" 2>&1 &
  rabbit_node_pid[$i]=$!
  pids+=("$!")
}

# Kills node N at once, as a machine's death would: its Erlang VM, not the
# wrappers around it.
rabbit_kill_node() {
  local sh beam
  sh=$(pgrep -P "${rabbit_node_pid[$1]}")        # timeout -> rabbitmq-server's shell -> the VM
  beam=$(pgrep -P "$sh")
  kill -KILL $beam
}

# Starts the epmd and the three nodes, joins 2 and 3 to 1 and waits until
# all three serve MQTT. $1: seconds to wait in all.
rabbit_start_cluster() {
  local bound=$1 i
  mkdir -p "$rabbit_work/home"
  head -c 20 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$rabbit_work/home/.erlang.cookie"
  chmod 400 "$rabbit_work/home/.erlang.cookie"
  echo '[rabbitmq_mqtt].' >"$rabbit_work/enabled_plugins"
  echo '[].' >"$rabbit_work/advanced.config"
  $rabbit_run timeout --kill-after=5 "$rabbit_bound" epmd -address 127.0.0.1 -port "$(rabbit_epmd_port)" \
    >"$rabbit_work/epmd.log" 2>&1 &
  pids+=("$!")
  for i in 1 2 3; do rabbit_start_node "$i"; done
  for i in 1 2 3; do
    rabbitctl "$i" wait "$rabbit_work/r$i.pid" --timeout "$bound" >>"$rabbit_work/ctl.log" 2>&1 || {
      echo "rabbit: node $i did not start"; tail -n 20 "$rabbit_work/r$i.log" "$rabbit_work/r$i.out"; return 1; }
  done
  for i in 2 3; do
    { rabbitctl "$i" stop_app && rabbitctl "$i" join_cluster rabbit1@localhost && rabbitctl "$i" start_app; } \
      >>"$rabbit_work/ctl.log" 2>&1 || { echo "rabbit: node $i did not join"; tail -n 20 "$rabbit_work/ctl.log"; return 1; }
  done
  rabbitctl 1 cluster_status >>"$rabbit_work/ctl.log" 2>&1
}
