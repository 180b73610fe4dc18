#!/usr/bin/env bash
# Starts the built program again and again on one base directory (NTCP2 alone, on a port of the
# system's choosing, nothing but loopback), sends it one Ctrl-C at a random moment after it has
# started, and counts the runs that did not end within 30 s (hangs), ended with a status other
# than 0, or logged a WARN or ERROR line after the graceful shutdown began. Not part of CTest: a
# long soak for a loaded machine.
#
#   korvalen-cli/startup/tests/ctrl_c_soak.sh build/korvalen-cli/korvalen 500
set -u
program=${1:?usage: ctrl_c_soak.sh PROGRAM [RUNS]}
runs=${2:-500}
work=$(mktemp -d "${TMPDIR:-/tmp}/korvalen-ctrl-c-soak.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/base"
# A first run ignores the command line, so the configuration is written before it.
printf '[ntcp2]\nport = 0\n\n[transit]\nmax_tunnels = 10\n' >"$work/base/router.toml"

hangs=0 failures=0 warned=0
for ((i = 1; i <= runs; i++)); do
  out="$work/out.txt"
  HOME="$work" NO_COLOR=1 "$program" --base-path "$work/base" >"$out" 2>&1 &
  pid=$!
  for ((t = 0; t < 300; t++)); do
    grep -q "starting korvalen" "$out" && break
    sleep 0.1
  done
  # Somewhere in the first two seconds: while the pools still build, or once they idle.
  sleep "0.$((RANDOM % 10))$((RANDOM % 10))"
  (( RANDOM % 2 )) && sleep 1
  kill -INT "$pid" 2>/dev/null
  status=
  for ((t = 0; t < 300; t++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      status=$?
      break
    fi
    sleep 0.1
  done
  if [[ -z $status ]]; then
    hangs=$((hangs + 1))
    kept="${TMPDIR:-/tmp}/korvalen-ctrl-c-hang-$$-$i"
    echo "run $i: no exit within 30 s; output and threads in $kept.*" >&2
    cp "$out" "$kept.log" 2>/dev/null
    if command -v gdb >/dev/null; then
      gdb -p "$pid" -batch -ex "thread apply all bt" >"$kept.threads" 2>&1
    fi
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    continue
  fi
  if [[ $status -ne 0 ]]; then
    failures=$((failures + 1))
    echo "run $i: exit status $status" >&2
  fi
  if sed -n '/starting graceful shutdown/,$p' "$out" | grep -E -q ' (WARN|ERROR) '; then
    warned=$((warned + 1))
    echo "run $i: $(sed -n '/starting graceful shutdown/,$p' "$out" | grep -E ' (WARN|ERROR) ' | head -1)" >&2
  fi
done
echo "runs=$runs hangs=$hangs failed=$failures warned=$warned"
[[ $hangs -eq 0 && $failures -eq 0 && $warned -eq 0 ]]
