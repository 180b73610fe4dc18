#!/usr/bin/env bash
# Prints how many compile jobs this machine can run at once: one per core, but no more than one
# per 2 GiB of available memory, or per the MiB given as the first argument. Peak memory of one
# compile, measured: up to 1.8 GiB for the one source that instantiates whole simulated routers
# (2.9 GiB under the sanitizers), about 1.2 GiB (1.6 GiB) for the heaviest test sources, far less
# for the rest.
mib_per_job=${1:-2048}
cores=$(nproc)
avail_kib=$(awk '/MemAvailable/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
by_memory=$(( avail_kib / (mib_per_job * 1024) ))
[ "$by_memory" -ge 1 ] || by_memory=1
if [ "$by_memory" -lt "$cores" ]; then echo "$by_memory"; else echo "$cores"; fi
