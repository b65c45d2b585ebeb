#!/usr/bin/env bash
# The build directory bench/e2e takes (bench/lib/release_build.bash), with a
# stand-in cmake that records its calls and makes a cache when it configures:
# either form of KORVANE_RELEASE_BUILD is taken, a new or the default
# directory is configured, and a build the benchmark did not make is never
# reconfigured: a suitable one is only built in, any other is refused
# untouched.
set -uo pipefail
lib=$(cd "$(dirname "$0")" && pwd)/release_build.bash
tmp=$(mktemp -d /tmp/korvane-release-build-test-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
src=$tmp/source
mkdir -p "$src" "$tmp/bin"
cat >"$tmp/bin/cmake" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"$CMAKE_CALLS"
if [ "$1" = -S ]; then
  mkdir -p "$4"
  printf 'CMAKE_HOME_DIRECTORY:INTERNAL=%s\nCMAKE_BUILD_TYPE:STRING=Release\nKORVANE_BENCH:BOOL=ON\nKORVANE_SANITIZE:STRING=\n' "$2" >"$4/CMakeCache.txt"
fi
STUB
chmod +x "$tmp/bin/cmake"
export PATH=$tmp/bin:$PATH CMAKE_CALLS=$tmp/calls

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A build made elsewhere: its cache, with TYPE, BENCH, SANITIZE and HOME.
existing() {
  mkdir -p "$1"
  printf 'CMAKE_HOME_DIRECTORY:INTERNAL=%s\nCMAKE_BUILD_TYPE:STRING=%s\nKORVANE_BENCH:BOOL=%s\nKORVANE_SANITIZE:STRING=%s\nKORVANE_TESTS:BOOL=ON\n' \
    "$5" "$2" "$3" "$4" >"$1/CMakeCache.txt"
}

# run NAME KORVANE_RELEASE_BUILD: runs prepare_release_build in a subshell
# from the source tree; sets rc, out (the build it chose, or the error).
run() {
  : >"$CMAKE_CALLS"
  out=$(cd "$src" && if [ -n "$1" ]; then export KORVANE_RELEASE_BUILD=$1; else unset KORVANE_RELEASE_BUILD; fi &&
    say() { :; } && die() { echo "$*"; exit 1; } && source "$lib" &&
    prepare_release_build korvane-hub delay_line && echo "$build")
  rc=$?
}
calls() { cat "$CMAKE_CALLS"; }

# New directories, either form of path, and the default: configured, then built.
for case in "$tmp/abs:$tmp/abs" "rel/dir:$src/rel/dir" ":$src/build/release"; do
  given=${case%%:*} want=${case#*:}
  run "$given"
  [ "$rc" = 0 ] || fail "$given: exit $rc: $out"
  [ "$out" = "$want" ] || fail "$given: chose $out, not $want"
  grep -qx -- "-S $src -B $want -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF -DKORVANE_BENCH=ON" "$CMAKE_CALLS" ||
    fail "$given: not configured: $(calls)"
  grep -qx -- "--build $want -j 2 --target korvane-hub delay_line" "$CMAKE_CALLS" || fail "$given: not built: $(calls)"
done

# A suitable build made elsewhere: built in, never configured.
existing "$tmp/theirs" Release ON "" "$src"
before=$(sha256sum "$tmp/theirs/CMakeCache.txt")
run "$tmp/theirs"
[ "$rc" = 0 ] || fail "suitable build: exit $rc: $out"
[ "$(calls)" = "--build $tmp/theirs -j 2 --target korvane-hub delay_line" ] || fail "suitable build: calls: $(calls)"
[ "$(sha256sum "$tmp/theirs/CMakeCache.txt")" = "$before" ] || fail "suitable build: its cache changed"

# Builds that would measure the wrong thing: refused, and nothing run in them.
for case in "debug:Debug:OFF::$src:not a Release build" "nobench:Release:OFF::$src:KORVANE_BENCH=OFF" \
  "asan:Release:ON:address,undefined:$src:KORVANE_SANITIZE=address,undefined" \
  "other:Release:ON::$tmp:is a build of $tmp, not of $src"; do
  IFS=: read -r name type bench sanitize home says <<<"$case"
  existing "$tmp/$name" "$type" "$bench" "$sanitize" "$home"
  before=$(sha256sum "$tmp/$name/CMakeCache.txt")
  run "$tmp/$name"
  [ "$rc" != 0 ] || fail "$name: accepted"
  [[ $out == *"$says"* ]] || fail "$name: message does not say \"$says\": $out"
  [ -z "$(calls)" ] || fail "$name: cmake ran: $(calls)"
  [ "$(sha256sum "$tmp/$name/CMakeCache.txt")" = "$before" ] || fail "$name: its cache changed"
done

[ "$failures" = 0 ] && echo "release build: all cases pass"
exit $((failures > 0))
