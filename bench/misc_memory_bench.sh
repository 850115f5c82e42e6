#!/usr/bin/env bash
# Misc-buffer memory benchmark: the peak memory of an installation whose DPU
# floods its misc buffer, and whether the misc log of the watch is whole.
#
#   bench/misc_memory_bench.sh [MIB...]        (default: 256)
#
# For each size it starts a simulated host with one generation-3 DPU whose
# boot during the installation first puts MIB MiB of distinct log lines into
# its misc buffer (scenario key misc_flood), installs the default bundle on
# it with "orvo_installer -b ..." and prints:
#   - the tool's maximum resident set size (GNU time's %M), and its ratio to
#     the flood;
#   - whether the run ended with status 0;
#   - whether the misc log of the watch holds every filler line exactly once,
#     and ends with the watch's status line, which it prints (the way the
#     watch ended: while it polled, or after the install log showed the DPU
#     ready).
# Each size runs twice: with the readiness text shown in the misc buffer and
# in cvb-install's output (ready_shown misc+output; the watch usually ends on
# the install log), and in the misc buffer only (misc: cvb-install ends at
# once without it, so the watch polls the flooded buffer until it sees it).
# The target for 256 MiB is a peak below 1 GiB with the log whole.
#
# Then it builds bench/misc_logger_driver.cpp against the misc log cleaner
# of the sources in $ORVO_SRC (default: this tree) and prints, for each size,
# the cleaner's own share: the peak memory above one capture while it takes
# the capture three times and saves the clean log, in MiB and in captures.
#
# With HEAPTRACK=1 the run is also recorded by heaptrack, and the functions
# that held the most heap at the peak are printed (the misc log cleaner and
# the readiness monitor against the command runner).
#
# The clock runs at ORVO_INSTALLER_TIME_SCALE (default 0.1: the command
# runner's 120-s time-out must leave room for reading a large misc file).
# The build is taken from $ORVO_BUILD_DIR (default build/), the tool from
# $ORVO_TOOL (default: the build's orvo_installer; to compare with another
# build).  Not a test: it only measures and reports.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export ORVO_BUILD_DIR="${ORVO_BUILD_DIR:-$here/build}"
export ORVO_INSTALLER_TIME_SCALE="${ORVO_INSTALLER_TIME_SCALE:-0.1}"
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(256)
tool="${ORVO_TOOL:-$ORVO_BUILD_DIR/orvo_installer}"
src="${ORVO_SRC:-$here}"
[ -x /usr/bin/time ] || { echo "misc_memory_bench: needs GNU time at /usr/bin/time" >&2; exit 2; }

work="$(mktemp -d /tmp/orvo-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT

printf '%8s  %-11s  %12s  %8s  %6s  %10s  %-9s  %s\n' flood_MiB ready_shown peak_RSS_MiB ratio status log_lines \
  log_whole watch_end
for mib in "${sizes[@]}"; do
for quiet in 0 1; do
  bytes=$((mib * 1024 * 1024))
  lines=$((bytes / 64))
  dir="$work/host-$mib-$quiet"
  {
    echo "bundles: [{file: cv-bundle.cvb}]"
    echo "dpus: [{generation: 3, pci: \"0000:03:00.0\", misc_flood: $bytes}]"
    # cvb-install ends at once without the readiness text: only the misc
    # buffer shows the DPU ready, so the watch polls the flooded buffer.
    if [ "$quiet" = 1 ]; then echo 'faults: [{command: cvb-install, match: "-b", output: "pushed\n"}]'; fi
  } >"$work/scenario-$mib-$quiet.yaml"
  wrap=(/usr/bin/time -f %M -o "$dir/rss")
  if [ "${HEAPTRACK:-0}" = 1 ]; then wrap+=(heaptrack -o "$dir/heap"); fi
  mkdir -p "$dir"
  status=0
  "$here/script/sim-run" --keep "$dir" --exec "$work/scenario-$mib-$quiet.yaml" -- \
    "${wrap[@]}" "$tool" -b "$dir/bundles/cv-bundle.cvb" >"$work/out-$mib-$quiet.txt" 2>&1 || status=$?
  rss_kib=$(tail -n 1 "$dir/rss" 2>/dev/null || echo 0)
  log=$(find "$dir/var/log" -name 'CV_0000_03_00.0_cat_gatvo_misc_cmd_*.log' 2>/dev/null | head -n 1)
  found=0
  whole=no
  last=
  if [ -n "$log" ]; then
    # Every filler line once, numbered 0 .. lines-1, and the status line last.
    found=$(grep -c 'INFO\[TRACE\]: flood line ' "$log" || true)
    distinct=$( (grep "INFO\[TRACE\]: flood line " "$log" || true) | sort -u | wc -l)
    last=$(tail -n 1 "$log")
    if [ "$found" = "$lines" ] && [ "$distinct" = "$lines" ] &&
      grep -q "flood line $(printf '%012d' $((lines - 1))) " "$log" &&
      [ "${last:0:1}" = "[" ]; then whole=yes; fi
  fi
  shown=$([ "$quiet" = 1 ] && echo misc || echo misc+output)
  awk -v m="$mib" -v p="$shown" -v k="$rss_kib" -v s="$status" -v f="$found" -v w="$whole" -v e="${last:-}" \
    'BEGIN { printf "%8d  %-11s  %12.1f  %8.2f  %6d  %10d  %-9s  %s\n", m, p, k / 1024, k / 1024 / m, s, f, w, e }'
  if [ "${HEAPTRACK:-0}" = 1 ]; then
    heap=$(ls "$dir"/heap*.zst "$dir"/heap*.gz 2>/dev/null | head -n 1 || true)
    if [ -n "$heap" ]; then
      echo "heap at the peak, by function ($heap):"
      heaptrack_print -f "$heap" --print-peaks 1 --print-allocators 0 --print-temporary 0 \
        --print-leaks 0 --peak-limit 6 --sub-peak-limit 6 2>/dev/null |
        awk '/^PEAK MEMORY CONSUMERS/ { on = 1; next }
             on && /consumed over/ { print; want = 1; next }
             on && want && /orvo_installer::|_dump_misc_log/ && !/^ *at / { print "      in " $1; want = 0 }' |
        head -n 24 || true
    fi
  fi
  rm -rf "$dir"
done
done

driver="$work/misc_logger_driver"
# The cleaner and the core text helpers it stands on (as far as the tree has them).
driver_sources=("$src/src/orvo_installer/utils/infrastructure/misc_logger.cpp")
for f in pystr fileio unicode_data; do
  [ -f "$src/src/orvo_installer/utils/core/$f.cpp" ] && driver_sources+=("$src/src/orvo_installer/utils/core/$f.cpp")
done
"${CXX:-g++}" -std=c++20 -O2 -I"$src/src" "$here/bench/misc_logger_driver.cpp" "${driver_sources[@]}" -o "$driver"
echo
printf '%8s  %16s  %8s\n' flood_MiB cleaner_share_MiB captures
for mib in "${sizes[@]}"; do
  read -r capture share ratio < <("$driver" "$mib" 3 "$work/driver-$mib.log")
  printf '%8.0f  %16.1f  %8.2f\n' "$capture" "$share" "$ratio"
  rm -f "$work/driver-$mib.log"
done
