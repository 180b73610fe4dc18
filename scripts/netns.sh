#!/usr/bin/env bash
# Runs a command in a network namespace of its own that has nothing but the loopback interface:
# 127.0.0.0/8 works as before, every other address is unreachable, so no test can reach (or be
# reached from) outside the machine, and no test's port can be taken by anything outside it.
# As root the namespace needs only `unshare -n`; otherwise `unshare -rn` makes a user namespace
# for it. Where neither works it warns and runs the command as it is. Inside, KORVALEN_TEST_NETNS=1.
#
#   scripts/netns.sh COMMAND [ARGS...]
set -euo pipefail

if [ "${KORVALEN_TEST_NETNS:-}" = 1 ]; then
  exec "$@"  # already inside one
fi
if [ "$(id -u)" -eq 0 ]; then
  flags=(-n)
else
  flags=(-r -n)
fi
if command -v unshare >/dev/null && command -v ip >/dev/null &&
   unshare "${flags[@]}" -- ip link set lo up 2>/dev/null; then
  echo "netns: running in a network namespace of its own, loopback only (unshare ${flags[*]}): $1"
  exec unshare "${flags[@]}" -- /bin/sh -c 'ip link set lo up && KORVALEN_TEST_NETNS=1 exec "$@"' netns "$@"
fi
echo "netns: WARNING: no network namespace (unshare ${flags[*]} failed); running $1 on this machine's network" >&2
exec "$@"
