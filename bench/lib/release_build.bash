# Sourced by bench/e2e: the release build whose programs it measures.
#
# KORVANE_RELEASE_BUILD names the build directory, as an absolute path or one
# relative to the source tree; unset, it is build/release. A directory that
# holds no build yet, and the default build/release always, is configured
# here: Release, tests off, benchmarks on (scripts/demo configures
# build/release the same way, with the benchmarks off). A directory named by
# KORVANE_RELEASE_BUILD that already holds a build keeps its configuration:
# it must be a Release build of this source tree with KORVANE_BENCH on and
# no sanitizer, or the run stops before touching it; the programs the
# benchmark runs are then built in it as it is configured.
#
# The sourcing script sets `src` (the source tree) and has `say` and `die`.

# The value of one entry of a build's CMakeCache.txt.
cmake_cache_entry() {
  sed -n "s/^$2:[A-Za-z]*=//p" "$1/CMakeCache.txt" | head -n1
}

# prepare_release_build TARGET...: sets `build` to the build's absolute path
# and builds TARGET... in it.
prepare_release_build() {
  local named=${KORVANE_RELEASE_BUILD:-}
  build=${named:-build/release}
  case $build in
    /*) ;;
    *) build=$src/$build ;;
  esac
  if [ -n "$named" ] && [ -f "$build/CMakeCache.txt" ]; then
    local type bench sanitize home
    type=$(cmake_cache_entry "$build" CMAKE_BUILD_TYPE)
    bench=$(cmake_cache_entry "$build" KORVANE_BENCH)
    sanitize=$(cmake_cache_entry "$build" KORVANE_SANITIZE)
    home=$(cmake_cache_entry "$build" CMAKE_HOME_DIRECTORY)
    if [ "$(cd "$home" 2>/dev/null && pwd -P)" != "$(cd "$src" && pwd -P)" ]; then
      die "$build is a build of $home, not of $src: name a build of this tree, or a new directory"
    fi
    case ${bench^^} in ON | TRUE | YES | Y | 1) ;; *) bench= ;; esac
    if [ "$type" != Release ] || [ -z "$bench" ] || [ -n "$sanitize" ]; then
      die "$build is not a Release build with KORVANE_BENCH on and no sanitizer (CMAKE_BUILD_TYPE=${type:-none}, KORVANE_BENCH=$(cmake_cache_entry "$build" KORVANE_BENCH), KORVANE_SANITIZE=$sanitize); it is left as it is: name another build, or a new directory"
    fi
    say "building the release programs and the benchmark helpers in $build (its own configuration)"
  else
    say "configuring and building the release programs and the benchmark helpers in $build"
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF -DKORVANE_BENCH=ON >/dev/null
  fi
  nice cmake --build "$build" -j "${KORVANE_JOBS:-2}" --target "$@" >/dev/null
}
