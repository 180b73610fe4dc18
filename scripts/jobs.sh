#!/usr/bin/env bash
# Prints how many compile jobs this machine can run at once: one per core, but no more than one
# per 2 GiB of available memory (the template-heavy test sources need over 1 GiB each), or per
# the MiB given as the first argument (the sanitizer build's simulated-router tests need up to
# 2.6 GiB each).
mib_per_job=${1:-2048}
cores=$(nproc)
avail_kib=$(awk '/MemAvailable/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
by_memory=$(( avail_kib / (mib_per_job * 1024) ))
[ "$by_memory" -ge 1 ] || by_memory=1
if [ "$by_memory" -lt "$cores" ]; then echo "$by_memory"; else echo "$cores"; fi
