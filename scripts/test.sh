#!/usr/bin/env bash
# Sets up the machine, builds korvalen with its tests in build/, and runs every test in a network
# namespace of its own with loopback only (scripts/netns.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
# Line tables, not full debug information: a failing test needs file and line, and full debug
# information of the program's router alone costs a quarter of its compile time. The benchmarks
# build and run in their own Release build (scripts/bench.sh).
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALEN_BENCH=OFF \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
# 1.5 GiB a job: only a handful of sources need more, and never all at once.
cmake --build "$BUILD_DIR" -j "$(./scripts/jobs.sh 1536)"
./scripts/netns.sh ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"
