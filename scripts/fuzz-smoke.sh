#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a few seconds, several at once (one
# per core, no more than one per 2 GiB of available memory: each run may grow to its RSS limit).
# FUZZ_SECONDS sets the time of each target (5 by default, what CI runs); the longer mode, for
# example `FUZZ_SECONDS=120 ./scripts/fuzz-smoke.sh`, finds what a few seconds do not. Every run
# starts from the target's seeds, so an input kept there after a failure is replayed each time.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${FUZZ_SECONDS:-5}
# Undefined behaviour ends a run like a crash does.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
# FUZZ_BUILD_DIR names a build directory configured with -DKORVALEN_FUZZ=ON already (CI's
# sanitizer build, which builds the fuzz targets with its tests); without it the targets build in
# build-fuzz/ with clang at -O2, where each input runs faster than in that Debug build. Line
# tables are all a crash report needs, and compile faster than full debug info.
build=${FUZZ_BUILD_DIR:-build-fuzz}
if [ -z "${FUZZ_BUILD_DIR:-}" ]; then
  source ./scripts/sanitizer-env.sh
  CC=$KORVALEN_SANITIZER_CC CXX=$KORVALEN_SANITIZER_CXX cmake -S . -B build-fuzz -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXE_LINKER_FLAGS="$KORVALEN_SANITIZER_LDFLAGS" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
    -DKORVALEN_FUZZ=ON -DKORVALEN_TESTS=OFF -DKORVALEN_BENCH=OFF
fi
if [ ! -s "$build/fuzzers.txt" ]; then
  echo "fuzz: no targets"
  exit 0
fi
# Only the fuzz targets and what they link are built.
mapfile -t targets < <(grep -v '^$' "$build/fuzzers.txt")
cmake --build "$build" -j "$(./scripts/jobs.sh)" --target "${targets[@]}"

# Runs one target; on failure prints the end of its log. Seeds come from the target's own
# fuzz/<area>/seeds/<target>/, when it has one.
run_one() {
  local target=$1 exe corpus seeds status=0
  exe=$(find "$build/fuzz" -type f -name "$target" -perm -u+x | head -1)
  corpus=$(mktemp -d)
  for seeds in fuzz/*/seeds/"$target"; do
    if [ -d "$seeds" ]; then cp "$seeds"/* "$corpus"/; fi
  done
  "$exe" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 "$corpus" >/dev/null 2>"$build/$target.log" || status=$?
  rm -rf "$corpus"
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $target FAILED (exit $status)"
    tail -50 "$build/$target.log"
    return 1
  fi
  echo "fuzz: $target passed ${SECONDS_EACH}s"
}
export -f run_one
export SECONDS_EACH build

# xargs runs every target even after a failure and then exits non-zero.
printf '%s\n' "${targets[@]}" | xargs -P "$(./scripts/jobs.sh)" -I{} bash -c 'run_one "$1"' _ {}
