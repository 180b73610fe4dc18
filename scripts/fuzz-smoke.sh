#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${FUZZ_SECONDS:-5}
# Undefined behaviour ends a run like a crash does.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVALEN_FUZZ=ON -DKORVALEN_TESTS=OFF -DKORVALEN_BENCH=OFF
if [ ! -s build-fuzz/fuzzers.txt ]; then
  echo "fuzz: no targets"
  exit 0
fi
# Only the fuzz targets and what they link are built with clang.
mapfile -t targets < <(grep -v '^$' build-fuzz/fuzzers.txt)
cmake --build build-fuzz -j "$(./scripts/jobs.sh)" --target "${targets[@]}"
while read -r target; do
  [ -n "$target" ] || continue
  exe=$(find build-fuzz/fuzz -type f -name "$target" -perm -u+x | head -1)
  echo "fuzz: $target for ${SECONDS_EACH}s"
  corpus=$(mktemp -d)
  # A target may bring seed inputs of its own under fuzz/<area>/seeds/<target>/.
  for seeds in fuzz/*/seeds/"$target"; do
    if [ -d "$seeds" ]; then cp "$seeds"/* "$corpus"/; fi
  done
  "$exe" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 "$corpus" >/dev/null 2>build-fuzz/"$target".log \
    || { tail -50 build-fuzz/"$target".log; exit 1; }
  rm -rf "$corpus"
done < build-fuzz/fuzzers.txt
