#!/usr/bin/env bash
# Discovery benchmark: how the wall time of discovering the DPUs grows with
# their number on the simulated host.
#
#   bench/discovery_bench.sh [COUNTS...]        (default: 1 8 32)
#
# For each count it starts a simulated host with that many generation-3 DPUs
# whose tools all answer after the same delay (DELAY nominal seconds per
# pryle/kvtreg/kvtconfig/lspci -s/kvtprivhost/kvtfwreset call, default 20,
# scaled by ORVO_INSTALLER_TIME_SCALE, default 0.01), runs
# "orvo_installer --show-running-fw" in it and reads from the simulator's
# journal how long discovery took: from the "lspci -D -nn" listing to the
# last reset-capability query.  It prints each time and its ratio to the
# time of one DPU.  Discovery runs one worker per DPU, so the ratio for 32
# DPUs should stay well below 2.  The build is taken from $ORVO_BUILD_DIR
# (default build/).  Not a test: it only measures and reports.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export ORVO_BUILD_DIR="${ORVO_BUILD_DIR:-$here/build}"
export ORVO_INSTALLER_TIME_SCALE="${ORVO_INSTALLER_TIME_SCALE:-0.01}"
delay="${DELAY:-20}"
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 8 32)

work="$(mktemp -d /tmp/orvo-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT

scenario() {
  local n="$1" i
  echo "dpus:"
  for ((i = 1; i <= n; i++)); do
    printf '  - {generation: 3, pci: "0000:%02x:00.0", serial_number: SN%03d}\n' "$i" "$i"
  done
  echo "faults:"
  for tool in pryle kvtreg kvtconfig kvtprivhost kvtfwreset; do
    echo "  - {command: $tool, delay: $delay}"
  done
  echo "  - {command: lspci, match: \"-vvv\", delay: $delay}"
}

# Seconds between the first record matching $2 and the last matching $3.
window() {
  awk -v first="$2" -v last="$3" '
    function t_of(line) { match(line, /"t":[0-9.eE+-]+/); return substr(line, RSTART + 4, RLENGTH - 4) + 0 }
    $0 ~ first && start == "" { start = t_of($0) }
    $0 ~ last { end = t_of($0) }
    END { if (start == "" || end == "") print "nan"; else printf "%.3f\n", end - start }' "$1"
}

base=""
printf '%6s  %12s  %10s  %12s\n' DPUs discovery_s ratio whole_run_s
for n in "${counts[@]}"; do
  dir="$work/host-$n"
  scenario "$n" > "$work/scenario-$n.yaml"
  start_ns=$(date +%s%N)
  echo y | "$here/script/sim-run" --keep "$dir" "$work/scenario-$n.yaml" -- --show-running-fw >"$work/out-$n.txt" 2>&1 || true
  end_ns=$(date +%s%N)
  journal="$dir/.sim/journal.jsonl"
  d=$(window "$journal" '"argv":\["lspci","-D","-nn"\]' '"argv":\["kvtfwreset"')
  [ -n "$base" ] || base="$d"
  ratio=$(awk -v a="$d" -v b="$base" 'BEGIN { if (b + 0 > 0) printf "%.2f", a / b; else print "nan" }')
  whole=$(awk -v a="$start_ns" -v b="$end_ns" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
  printf '%6d  %12s  %10s  %12s\n' "$n" "$d" "$ratio" "$whole"
done
