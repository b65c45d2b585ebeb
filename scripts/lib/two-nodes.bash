# Shared by scripts/demo and bench/e2e (sourced, not run): a private working
# directory, background processes stopped by their process id on the way out,
# and a hub and an edge on loopback written, paired with the real commands
# and started.
#
# The sourcing script sets `work` with make_work_dir and the program paths
# `hub_bin` and `edge_bin` before calling write_nodes.

pids=()
last_pid=
# "pid name" of processes that must keep running while wait_for waits.
watched=()

say() { printf '== %s\n' "$*" >&2; }
die() { printf '%s: %s\n' "$(basename "$0")" "$*" >&2; exit 1; }

# A private directory that the exit trap removes after stopping every process
# that start() began.
make_work_dir() {
  work=$(mktemp -d "/tmp/korvane-$1-XXXXXX")
  chmod 700 "$work"
  trap stop_all EXIT
  trap 'exit 130' INT TERM
}

stop_all() {
  local rc=$? pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "${work:-}" ] && [ "${keep_work:-0}" != 1 ]; then rm -rf "$work"; fi
  exit "$rc"
}

# Starts a program in the background with its output in $work/<name>.log;
# its process id goes to `last_pid` and to the clean-up list.
start() {
  local name=$1; shift
  "$@" >"$work/$name.log" 2>&1 &
  last_pid=$!
  pids+=("$last_pid")
}

# Takes a process that has been waited for out of the clean-up list.
forget() {
  local keep=() pid
  for pid in "${pids[@]}"; do [ "$pid" = "$1" ] || keep+=("$pid"); done
  pids=("${keep[@]}")
}

# Stops one started process with SIGTERM and returns its exit code.
stop() {
  local rc=0 keep=() w
  for w in "${watched[@]}"; do [ "${w%% *}" = "$1" ] || keep+=("$w"); done
  watched=("${keep[@]}")
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" || rc=$?
  forget "$1"
  return "$rc"
}

# Polls `cmd` every 0.1 s until it succeeds, for up to 30 s; then fails
# naming `what`. A watched process that has ended fails it at once, with the
# end of its output.
wait_for() {
  local what=$1 w; shift
  for _ in $(seq 300); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    for w in "${watched[@]}"; do
      if ! kill -0 "${w%% *}" 2>/dev/null; then
        die "${w#* } ended while waiting for $what: $(tail -n 5 "$work/${w#* }.log")"
      fi
    done
    sleep 0.1
  done
  die "$what did not happen in 30 s"
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# write_nodes DIR CARRIER DIAL POOL MAPS
# Writes DIR/hub/hub.toml (carrier listener on CARRIER, the TOML of
# [[forwarding.maps]] in MAPS) and DIR/edge/edge.toml (dialling DIR, which is
# CARRIER or something that leads to it), both with the TLS carrier and a
# session pool of POOL.
write_nodes() {
  local dir=$1 carrier=$2 dial=$3 pool=$4 maps=$5 role
  mkdir -p "$dir/hub" "$dir/edge"
  for role in hub edge; do
    local node=$dir/$role
    {
      echo "schema_version = 1"
      echo "[node]"
      if [ "$role" = hub ]; then echo 'role = "iran"'; else echo 'role = "kharej"'; fi
      echo "name = \"$role-demo\""
      echo "state_dir = \"$node/state\""
      echo "credentials_dir = \"$node/credentials\""
      echo "node_key_file = \"$node/credentials/node.key\""
      echo "[transport]"
      echo 'mode = "forward"'
      echo 'profile = "manual"'
      echo 'primary = "tls"'
      echo "session_pool = $pool"
      echo "max_streams = ${max_streams:-2048}"
      echo "max_frame_bytes = 65536"
      echo "queue_bytes = 536870912"
      echo "[[transport.endpoints]]"
      echo 'name = "main"'
      if [ "$role" = hub ]; then echo "address = \"$carrier\""; else echo "address = \"$dial\""; fi
      echo 'server_name = "carrier.korvane.test"'
      echo "[transport.tls]"
      echo 'min_version = "1.3"'
      echo "certificate_file = \"$node/credentials/carrier.pem\""
      echo "private_key_file = \"$node/credentials/node.key\""
      echo "ca_file = \"$node/credentials/carrier-ca.pem\""
      echo "[transport.reconnect]"
      echo 'initial_backoff = "100ms"'
      echo 'max_backoff = "1s"'
      echo "[health]"
      echo 'interval = "5s"'
      echo "failure_threshold = 3"
      echo "recovery_threshold = 2"
      echo "probe_rounds = 3"
      echo "max_probe_bytes = 65536"
      echo "[network]"
      echo 'mss_clamp = "auto"'
      echo "[forwarding]"
      if [ "$role" = hub ]; then
        echo 'mode = "explicit"'
        printf '%s\n' "$maps"
      else
        echo 'mode = "disabled"'
      fi
    } >"$node/$role.toml"
  done
}

# One TCP map in the TOML that write_nodes takes.
tcp_map() {
  printf '[[forwarding.maps]]\nname = "%s"\nnetwork = "tcp"\nlisten = "127.0.0.1:%s"\ntarget_host = "127.0.0.1"\ntarget_port = %s\n' "$1" "$2" "$3"
}

# pair_nodes DIR CARRIER DIAL: the hub makes a one-time bundle naming DIAL and
# listens for the pairing on CARRIER; the edge joins with the bundle.
pair_nodes() {
  local dir=$1 carrier=$2 dial=$3 name
  name=$(basename "$dir")
  mkdir -p "$dir/bundle"
  chmod 700 "$dir/bundle"
  "$hub_bin" pair create --config "$dir/hub/hub.toml" --endpoint "$dial" --out-file "$dir/bundle/pair.kvp" \
    >"$work/$name-pair-create.log" 2>&1 || die "pair create failed: $(cat "$work/$name-pair-create.log")"
  start "$name-pair-listen" "$hub_bin" pair listen --config "$dir/hub/hub.toml" --listen "$carrier" --timeout 1m --json
  local listener=$last_pid
  wait_for "the hub's pairing listener" grep -q '"listening":true' "$work/$name-pair-listen.log"
  "$edge_bin" pair join --config "$dir/edge/edge.toml" --token-file "$dir/bundle/pair.kvp" \
    >"$work/$name-pair-join.log" 2>&1 || die "pair join failed: $(cat "$work/$name-pair-join.log")"
  wait "$listener" || die "pair listen failed: $(cat "$work/$name-pair-listen.log")"
  forget "$listener"
}

# serve_nodes DIR: starts both programs; their process ids go to `hub_pid`
# and `edge_pid`.
serve_nodes() {
  local dir=$1 name
  name=$(basename "$dir")
  start "$name-hub" "$hub_bin" serve --config "$dir/hub/hub.toml"
  hub_pid=$last_pid
  start "$name-edge" "$edge_bin" serve --config "$dir/edge/edge.toml"
  edge_pid=$last_pid
  watched+=("$hub_pid $name-hub" "$edge_pid $name-edge")
}
