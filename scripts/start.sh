#!/usr/bin/env bash
# Sets up the machine, builds korvalen (Release, no tests) in build-release/ and starts the router
# with its default base directory. The tests build in build/ (scripts/test.sh), so neither
# rebuilds what the other built.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build-release}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVALEN_TESTS=OFF -DKORVALEN_BENCH=OFF
cmake --build "$BUILD_DIR" -j "$(./scripts/jobs.sh)" --target korvalen
exec "$BUILD_DIR/korvalen-cli/korvalen" "$@"
