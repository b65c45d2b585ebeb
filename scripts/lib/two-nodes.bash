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

# The directory of the shipped example configurations.
examples_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../examples" && pwd)

# example_config ROLE NODE MAPS [KEY=VALUE...]: examples/ROLE.toml on
# standard output with the first line that sets each KEY replaced by
# `KEY = VALUE` (its comment dropped), every example path of the role moved
# under NODE (/etc/korvane/ROLE-credentials to NODE/credentials,
# /var/lib/korvane/ROLE to NODE/state) and, when MAPS is not empty, the
# example's [[forwarding.maps]] replaced by MAPS. A KEY the example no
# longer sets fails, so the demo cannot drift from the examples.
example_config() {
  local role=$1 node=$2 maps=$3; shift 3
  awk -v role="$role" -v node="$node" -v maps="$maps" -v sets="$(printf '%s\n' "$@")" '
    BEGIN {
      n = split(sets, kv, "\n")
      for (i = 1; i <= n; i++) {
        if (kv[i] == "") continue
        eq = index(kv[i], "="); key = substr(kv[i], 1, eq - 1)
        value[key] = substr(kv[i], eq + 1); wanted[key] = 1
      }
    }
    function flushMaps() { if (maps != "" && !mapsDone) { print maps; mapsDone = 1 } }
    maps != "" && $0 == "[[forwarding.maps]]" { skipping = 1; next }
    skipping && /^\[/ { skipping = 0; flushMaps(); print ""; }
    skipping { next }
    {
      gsub("/etc/korvane/" role "-credentials", node "/credentials")
      gsub("/var/lib/korvane/" role, node "/state")
      if (match($0, /^[a-z_]+ = /)) {
        key = substr($0, 1, RLENGTH - 3)
        if ((key in wanted) && !(key in done)) { $0 = key " = " value[key]; done[key] = 1 }
      }
      print
    }
    END {
      flushMaps()
      for (key in wanted) if (!(key in done)) { print "examples/" role ".toml sets no " key > "/dev/stderr"; exit 1 }
    }' "$examples_dir/$role.toml"
}

# write_nodes DIR CARRIER DIAL POOL MAPS
# Writes DIR/hub/hub.toml (carrier listener on CARRIER, the TOML of
# [[forwarding.maps]] in MAPS) and DIR/edge/edge.toml (dialling DIAL, which is
# CARRIER or something that leads to it) from the example configurations,
# both with the TLS carrier and a session pool of POOL. The variables
# max_streams and queue_bytes, when set, replace the examples' values.
write_nodes() {
  local dir=$1 carrier=$2 dial=$3 pool=$4 maps=$5 role node address role_maps
  mkdir -p "$dir/hub" "$dir/edge"
  for role in hub edge; do
    node=$dir/$role
    if [ "$role" = hub ]; then address=$carrier role_maps=$maps; else address=$dial role_maps=; fi
    example_config "$role" "$node" "$role_maps" "name=\"$role-demo\"" "address=\"$address\"" 'primary="tls"' \
      "session_pool=$pool" ${max_streams:+"max_streams=$max_streams"} ${queue_bytes:+"queue_bytes=$queue_bytes"} \
      >"$node/$role.toml" ||
      die "could not write $node/$role.toml from examples/$role.toml"
  done
}

# One TCP map in the TOML that write_nodes takes.
tcp_map() {
  printf '[[forwarding.maps]]\nname = "%s"\nnetwork = "tcp"\nlisten = "127.0.0.1:%s"\ntarget_host = "127.0.0.1"\ntarget_port = %s\n' "$1" "$2" "$3"
}

# Prints a command as it is about to run, ready to copy into a shell.
shown() {
  local line
  line=$(printf '%q ' "$@")
  printf '  $ %s\n' "${line% }" >&2
}

# pair_nodes DIR CARRIER DIAL: the hub makes a one-time bundle naming DIAL and
# listens for the pairing on CARRIER; the edge joins with the bundle, and its
# node.pair_id is set to the Pair ID that pair join prints.
pair_nodes() {
  local dir=$1 carrier=$2 dial=$3 name pair_id
  name=$(basename "$dir")
  mkdir -p "$dir/bundle"
  chmod 700 "$dir/bundle"
  shown "$hub_bin" pair create --config "$dir/hub/hub.toml" --endpoint "$dial" --out-file "$dir/bundle/pair.kvp"
  "$hub_bin" pair create --config "$dir/hub/hub.toml" --endpoint "$dial" --out-file "$dir/bundle/pair.kvp" \
    >"$work/$name-pair-create.log" 2>&1 || die "pair create failed: $(cat "$work/$name-pair-create.log")"
  shown "$hub_bin" pair listen --config "$dir/hub/hub.toml" --listen "$carrier" --timeout 1m
  start "$name-pair-listen" "$hub_bin" pair listen --config "$dir/hub/hub.toml" --listen "$carrier" --timeout 1m
  local listener=$last_pid
  wait_for "the hub's pairing listener" grep -q '^Temporary authenticated pair listener' "$work/$name-pair-listen.log"
  shown "$edge_bin" pair join --config "$dir/edge/edge.toml" --token-file "$dir/bundle/pair.kvp"
  "$edge_bin" pair join --config "$dir/edge/edge.toml" --token-file "$dir/bundle/pair.kvp" \
    >"$work/$name-pair-join.log" 2>&1 || die "pair join failed: $(cat "$work/$name-pair-join.log")"
  wait "$listener" || die "pair listen failed: $(cat "$work/$name-pair-listen.log")"
  forget "$listener"
  pair_id=$(sed -n 's/^Pair ID: //p' "$work/$name-pair-join.log")
  [ -n "$pair_id" ] || die "pair join printed no Pair ID: $(cat "$work/$name-pair-join.log")"
  sed -i "s|^pair_id = .*|pair_id = \"$pair_id\"|" "$dir/edge/edge.toml"
  printf '  (node.pair_id = "%s" set in %s)\n' "$pair_id" "$dir/edge/edge.toml" >&2
}

# serve_nodes DIR: starts both programs; their process ids go to `hub_pid`
# and `edge_pid`.
serve_nodes() {
  local dir=$1 name
  name=$(basename "$dir")
  shown "$hub_bin" serve --config "$dir/hub/hub.toml"
  start "$name-hub" "$hub_bin" serve --config "$dir/hub/hub.toml"
  hub_pid=$last_pid
  shown "$edge_bin" serve --config "$dir/edge/edge.toml"
  start "$name-edge" "$edge_bin" serve --config "$dir/edge/edge.toml"
  edge_pid=$last_pid
  watched+=("$hub_pid $name-hub" "$edge_pid $name-edge")
}
