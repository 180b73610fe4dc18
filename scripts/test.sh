#!/usr/bin/env bash
# Sets up the machine, builds korvalen with its tests in build/, and runs every test in a network
# namespace of its own with loopback only (scripts/netns.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
# -O1 and line tables: a failing test needs file and line, not full debug information, which
# costs a quarter of the program's router's compile time; -O1 compiles a fifth faster than -O2
# and runs the simulations nearly as fast. The program users start is built in Release
# (scripts/start.sh), the benchmarks in their own Release build (scripts/bench.sh).
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALEN_BENCH=OFF \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
# 1.5 GiB a job: only a handful of sources need more, and never all at once.
cmake --build "$BUILD_DIR" -j "$(./scripts/jobs.sh 1536)"
./scripts/netns.sh ctest --test-dir "$BUILD_DIR" --no-tests=error --output-on-failure -j "$(nproc)"
