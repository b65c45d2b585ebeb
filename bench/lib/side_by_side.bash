# Sourced by bench/slow and bench/burst: the builds whose programs are
# measured side by side, and the carrier kind a hub and its edge serve.
#
# The sourcing script has sourced scripts/lib/two-nodes.bash (for `die`) and
# set `build` with prepare_release_build.

# measured_builds [BASE]: `builds` lists "new", this tree's release build,
# and with BASE also "base": the korvane-hub and korvane-edge of that build
# directory (of any tree), so that both are measured in one run.
measured_builds() {
  declare -gA hub_of edge_of
  builds=(new)
  hub_of[new]=$build/cmd/korvane-hub/korvane-hub
  edge_of[new]=$build/cmd/korvane-edge/korvane-edge
  if [ -n "${1:-}" ]; then
    local base
    base=$(cd "$1" && pwd) || die "no build directory $1"
    builds+=(base)
    hub_of[base]=$base/cmd/korvane-hub/korvane-hub
    edge_of[base]=$base/cmd/korvane-edge/korvane-edge
    [ -x "${hub_of[base]}" ] && [ -x "${edge_of[base]}" ] || die "$base holds no built korvane-hub and korvane-edge"
  fi
}

# use_build NAME: write_nodes, pair_nodes and serve_nodes run that build's programs.
use_build() { hub_bin=${hub_of[$1]}; edge_bin=${edge_of[$1]}; }

# kind_config DIR KIND [INTERVAL]: both programs written by write_nodes in DIR
# serve KIND (enabled on both) and, with INTERVAL, send their heartbeat that
# often.
kind_config() {
  local dir=$1 kind=$2 interval=${3:-} f
  for f in "$dir/hub/hub.toml" "$dir/edge/edge.toml"; do
    sed -i -e "s/^primary = \"tls\"\$/primary = \"$kind\"/" -e "s/^$kind = false /$kind = true /" "$f"
    if [ -n "$interval" ]; then sed -i "s/^interval = \"[^\"]*\"/interval = \"$interval\"/" "$f"; fi
    grep -q "^primary = \"$kind\"\$" "$f" || die "could not make $kind the carrier in $f"
    if [ -n "$interval" ]; then grep -q "^interval = \"$interval\"" "$f" || die "could not set the interval in $f"; fi
  done
}
