#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${FUZZ_SECONDS:-5}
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
  "$exe" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 "$corpus" >/dev/null 2>build-fuzz/"$target".log \
    || { tail -50 build-fuzz/"$target".log; exit 1; }
  rm -rf "$corpus"
done < build-fuzz/fuzzers.txt
