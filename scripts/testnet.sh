#!/usr/bin/env bash
# The loopback tunnel testnet: N korvalen processes (12 by default) on 127.0.0.0/8 over NTCP2 build,
# test and renew their tunnels, then one of them is killed. Checks and options: scripts/testnet.py
# (--scenario tunnels). Further arguments go to testnet.py, e.g. --short or --work-dir DIR.
#
#   scripts/testnet.sh [N] [--short] [--binary PATH] [--work-dir DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

routers=12
if [[ $# -gt 0 && $1 =~ ^[0-9]+$ ]]; then
  routers=$1
  shift
fi
if ((routers < 4)); then
  echo "testnet.sh: at least 4 routers are needed for 3-hop tunnels and a kill" >&2
  exit 2
fi
floodfills=$((routers >= 8 ? 3 : 1))
exec python3 scripts/testnet.py --scenario tunnels --routers "$routers" --floodfills "$floodfills" "$@"
