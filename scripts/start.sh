#!/usr/bin/env bash
# Sets up the machine, builds korvalen and starts the router with its default base directory.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVALEN_TESTS=OFF -DKORVALEN_BENCH=OFF
cmake --build "$BUILD_DIR" -j "$(./scripts/jobs.sh)" --target korvalen
exec "$BUILD_DIR/korvalen-cli/korvalen" "$@"
