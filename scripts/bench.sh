#!/usr/bin/env bash
# Builds the Google Benchmark executables under bench/ (Release, in build-bench/, through ccache
# when it is installed), runs every one of them and prints one table:
#
#   benchmark | figure | baseline | ratio | goal | met
#
# How a benchmark reports its goal (add counters only, nothing here needs to change):
#   state.counters["ratio"]    = the figure: our cost or speed relative to a baseline measured
#                                in the same run of the same executable
#   state.counters["goal_max"] = G    met when ratio <= G   (costs, e.g. time per wake vs a post)
#   state.counters["goal_min"] = G    met when ratio >= G   (speeds, e.g. throughput vs raw crypto)
#   state.SetLabel("<figure> vs <baseline>")   names both columns (figure alone if no " vs ")
# Benchmarks without a `ratio` counter are listed with "-" so that they stand out.
#
# Usage: scripts/bench.sh [--json FILE] [--filter REGEX] [--min-time SECONDS] [--no-build]
#                         [--build-dir DIR]
#   --json FILE      also write the rows as JSON (a list of objects with the table's columns)
#   --filter REGEX   run only benchmarks whose name matches (passed to --benchmark_filter)
#   --min-time S     Google Benchmark's --benchmark_min_time (default 0.05)
#   --no-build       use the build directory as it is
#   --build-dir DIR  build and run there instead of build-bench/
# Figures on a shared machine are noisy; this is not part of CI. Exit status 0 whatever is met.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
json_out=""
filter="."
min_time="0.05"
do_build=1
while [[ $# -gt 0 ]]; do
  case "$1" in
    --json) json_out="$2"; shift 2 ;;
    --filter) filter="$2"; shift 2 ;;
    --min-time) min_time="$2"; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --build-dir) build="$(realpath -m "$2")"; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

if [[ $do_build -eq 1 ]]; then
  launcher=()
  if command -v ccache > /dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
  generator=()
  if command -v ninja > /dev/null; then generator=(-G Ninja); fi
  cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DKORVALEN_TESTS=OFF \
    -DKORVALEN_BENCH=ON -DKORVALEN_SANITIZE=OFF "${launcher[@]}" > "$build.cmake.log" 2>&1 ||
    { cat "$build.cmake.log" >&2; exit 1; }
  cmake --build "$build" --parallel "${JOBS:-$(nproc)}" > "$build.build.log" 2>&1 ||
    { tail -50 "$build.build.log" >&2; exit 1; }
fi

results="$(mktemp -d)"
trap 'rm -rf "$results"' EXIT
mapfile -t executables < <(find "$build/bench" -type f -perm -u+x -not -path '*/CMakeFiles/*' -not -name '*.so*' | sort)
if [[ ${#executables[@]} -eq 0 ]]; then
  echo "bench.sh: no benchmark executables under $build/bench" >&2
  exit 1
fi
for exe in "${executables[@]}"; do
  name="$(basename "$exe")"
  echo "running $name" >&2
  # Each executable gets five minutes at most; a failed run leaves a note in the table.
  if ! timeout 300 "$exe" --benchmark_filter="$filter" --benchmark_min_time="$min_time" \
      --benchmark_out="$results/$name.json" --benchmark_out_format=json > "$results/$name.log" 2>&1; then
    echo "{\"failed\": \"$name\"}" > "$results/$name.failed"
  fi
done

python3 - "$results" "$json_out" <<'EOF'
import json, os, sys

results, json_out = sys.argv[1], sys.argv[2]
rows = []
for entry in sorted(os.listdir(results)):
    path = os.path.join(results, entry)
    if entry.endswith(".failed"):
        rows.append({"benchmark": entry[:-7], "figure": "run failed", "baseline": "-",
                     "ratio": None, "goal": None, "direction": None, "met": None})
        continue
    if not entry.endswith(".json"):
        continue
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError):
        continue
    for bench in data.get("benchmarks", []):
        if bench.get("run_type") == "aggregate":
            continue
        label = bench.get("label", "")
        figure, _, baseline = label.partition(" vs ")
        ratio = bench.get("ratio")
        goal, direction = None, None
        if "goal_max" in bench:
            goal, direction = bench["goal_max"], "<="
        elif "goal_min" in bench:
            goal, direction = bench["goal_min"], ">="
        met = None
        if ratio is not None and goal is not None:
            met = ratio <= goal if direction == "<=" else ratio >= goal
        rows.append({"benchmark": bench["name"], "figure": figure or "-", "baseline": baseline or "-",
                     "ratio": ratio, "goal": goal, "direction": direction, "met": met})

def cell(row, key):
    value = row[key]
    if key == "ratio":
        return "-" if value is None else f"{value:.3f}"
    if key == "goal":
        return "-" if value is None else f"{row['direction']} {value:g}"
    if key == "met":
        return "-" if value is None else ("yes" if value else "NO")
    return str(value)

columns = ["benchmark", "figure", "baseline", "ratio", "goal", "met"]
table = [[cell(r, c) for c in columns] for r in rows]
widths = [max(len(c), *(len(t[i]) for t in table)) if table else len(c) for i, c in enumerate(columns)]
print(" | ".join(c.ljust(w) for c, w in zip(columns, widths)))
print("-+-".join("-" * w for w in widths))
for t in table:
    print(" | ".join(v.ljust(w) for v, w in zip(t, widths)))
with_goal = [r for r in rows if r["met"] is not None]
print(f"\n{sum(1 for r in with_goal if r['met'])} of {len(with_goal)} goals met; "
      f"{len(rows) - len(with_goal)} rows without a goal")
if json_out:
    with open(json_out, "w") as f:
        json.dump(rows, f, indent=2)
EOF
