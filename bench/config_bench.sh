#!/usr/bin/env bash
# Configuration-file benchmark: how long the real tool takes to turn large
# --config-file inputs into the per-device files on the simulated host, and
# how the configuration reader alone compares with a bare libyaml parse.
#
#   bench/config_bench.sh [LEGACY_LINES [YAML_KEYS]]   (default: 200000 50000)
#
# Whole runs.  It generates a legacy .cfg file of LEGACY_LINES lines
# (variable lines, method blocks and override lines for both channels, about
# 3 MB for the default) and a YAML file whose global and channel "variables"
# hold YAML_KEYS keys in all, then runs "orvo_installer -b <bundle> -c
# <file>" on a simulated host with two generation-3 DPUs for each, and once
# without -c.  Then the same for a 1 MiB hexadecimal integer under a key
# nothing reads, and for the same integer as a variable's value (that run
# ends with the error for an integer of more than 4300 decimal digits; its
# time is still shown, and what the file added is measured against a run
# that ends with the same error for a 3600-digit integer).  It prints each
# whole run's wall time, the shortest of ORVO_BENCH_RUNS runs (default 3),
# and the time the file added (the run with the file minus the run without
# it), which should stay about a second or less.
#
# The reader alone.  Then it builds bench/config_reader_driver.cpp against
# the build's liborvo_lib.a and runs it on generated files of 16,384,
# 32,768, 65,536 and 131,072 entries of each kind:
#   variables     global_configs: variables: {k_<i>: <i>}
#   strings       the same with double-quoted text values
#   hex keys      the same with hexadecimal integer keys (0x...: <i>)
#   unread lists  a top-level list of <i> nothing reads, beside one variable
# and on the two 1 MiB integer files above (the second ends with the error,
# the time it takes to refuse it is shown).  For each it prints the reader's
# CPU time (load, then the texts of gatvo0 to gatvo3), the CPU time of a bare
# libyaml event parse of the same file (both the shortest of
# ORVO_DRIVER_RUNS runs, default 5, for the largest files and proportionally
# more for the smaller ones, taken side by side in one process, in
# ORVO_DRIVER_ROUNDS rounds, default 5, over all sizes),
# their ratio, and the growth of the reader's time over the previous size
# of the same kind.  Targets: every ratio at most 4, and each doubling at
# most 2.2 times the time.
#
# The build is taken from $ORVO_BUILD_DIR (default build/).  Not a test: it
# only measures and reports.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export ORVO_BUILD_DIR="${ORVO_BUILD_DIR:-$here/build}"
export ORVO_INSTALLER_TIME_SCALE="${ORVO_INSTALLER_TIME_SCALE:-0.01}"
legacy_lines="${1:-200000}"
yaml_keys="${2:-50000}"

work="$(mktemp -d /tmp/orvo-config-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT

cat > "$work/scenario.yaml" <<'EOF'
bundles: [{file: cv-bundle.cvb}]
dpus: [{generation: 3}, {generation: 3}]
EOF

# Lines in groups of ten: plain variables, overrides for gatvo0 and gatvo1,
# and a method block with an override line.
awk -v n="$legacy_lines" 'BEGIN {
  for (i = 0; i < n; i += 10) {
    printf "KEY_%06d=\"v%d\"\n", i, i
    printf "GATVO0_KEY_%06d=\"a%d\"\n", i, i
    printf "GATVO1_KEY_%06d=\"b%d\"\n", i + 1, i
    printf "OPT_%06d=%d\n", i, i
    printf "GATVO0_run_%06d()\n", i
    printf "run_%06d()\n", i
    print "{"
    printf "    echo %d\n", i
    print "}"
    printf "# step %d\n", i
  }
}' | head -n "$legacy_lines" > "$work/big.cfg"

# Nine in ten keys global, one in ten for gatvo0 (half of them overriding a
# global key), with a method or two.
awk -v n="$yaml_keys" 'BEGIN {
  print "global_configs:"
  print "  variables:"
  for (i = 0; i < n * 9 / 10; i++) printf "    VAR_%06d: \"value %d\"\n", i, i
  print "  methods:"
  print "    pre_install: {command: \"echo pre\"}"
  print "gatvo:"
  print "  gatvo0:"
  print "    variables:"
  for (i = 0; i < n / 10; i++) printf "    %sVAR_%06d: %d\n", "  ", (i % 2 ? i : n + i), i
}' > "$work/big.yaml"

# A hexadecimal integer of 1 MiB of digits, once under a key that nothing
# reads (the file costs only its typing) and once as a variable's value (it
# is written, and its decimal text would be far longer than 4300 digits:
# the run ends with that error, before installing).
hex_digits=$(head -c $((1 << 20)) /dev/zero | tr '\0' 'f')
{
  echo "unread: 0x$hex_digits"
  echo "global_configs:"
  echo "  variables: {BOOT_TIMEOUT: 150}"
} > "$work/bigint-unread.yaml"
{
  echo "global_configs:"
  echo "  variables: {BOOT_TIMEOUT: 0x$hex_digits}"
} > "$work/bigint-value.yaml"
# The same error from a small file: the time the run takes to its refusal.
{
  echo "global_configs:"
  echo "  variables: {BOOT_TIMEOUT: 0x$(head -c 3600 /dev/zero | tr '\0' 'f')}"
} > "$work/bigint-small.yaml"
unset hex_digits

# Wall seconds of one whole run on a fresh host; the run must succeed, or,
# when EXPECT_ERROR is set, fail with that text on its output.
run_once() {
  local name="$1" start end status=0
  shift
  start=$(date +%s%N)
  "$here/script/sim-run" --keep "$work/host-$name" "$work/scenario.yaml" -- \
      -b "$work/host-$name/bundles/cv-bundle.cvb" "$@" >"$work/out-$name.txt" 2>&1 || status=$?
  if { [ -z "${EXPECT_ERROR:-}" ] && [ "$status" -ne 0 ]; } ||
     { [ -n "${EXPECT_ERROR:-}" ] && { [ "$status" -eq 0 ] || ! grep -qF "$EXPECT_ERROR" "$work/out-$name.txt"; }; }; then
    echo "run '$name' ended with status $status:" >&2
    tail -n 20 "$work/out-$name.txt" | cut -c1-300 >&2
    exit 1
  fi
  end=$(date +%s%N)
  rm -rf "$work/host-$name"
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'
}

# The shortest of $ORVO_BENCH_RUNS runs (default 3): a shared machine adds
# noise of a few tenths of a second to single runs.
best_of() {
  local best="" t i
  for ((i = 0; i < ${ORVO_BENCH_RUNS:-3}; i++)); do
    t=$(run_once "$@")
    best=$(awk -v a="$t" -v b="${best:-$t}" 'BEGIN { printf "%.3f", (a < b ? a : b) }')
  done
  printf '%s' "$best"
}

base=$(best_of none)
printf '%-28s  %10s  %12s  %10s\n' input size_bytes whole_run_s added_s
printf '%-28s  %10s  %12s  %10s\n' "(no -c)" - "$base" -
for kind in cfg yaml; do
  file="$work/big.$kind"
  label=$([ "$kind" = cfg ] && echo "legacy, $legacy_lines lines" || echo "YAML, $yaml_keys keys")
  t=$(best_of "$kind" -c "$file")
  added=$(awk -v a="$t" -v b="$base" 'BEGIN { printf "%.3f", a - b }')
  printf '%-28s  %10s  %12s  %10s\n' "$label" "$(stat -c %s "$file")" "$t" "$added"
done
for kind in unread value; do
  file="$work/bigint-$kind.yaml"
  if [ "$kind" = unread ]; then
    label="1 MiB hex int, unread"
    t=$(best_of "bigint-$kind" -c "$file")
    reference=$base
  else
    label="1 MiB hex int, a value (*)"
    t=$(EXPECT_ERROR="more than 4300 decimal digits" best_of "bigint-$kind" -c "$file")
    reference=$(EXPECT_ERROR="more than 4300 decimal digits" best_of bigint-small -c "$work/bigint-small.yaml")
  fi
  added=$(awk -v a="$t" -v b="$reference" 'BEGIN { printf "%.3f", a - b }')
  printf '%-28s  %10s  %12s  %10s\n' "$label" "$(stat -c %s "$file")" "$t" "$added"
done
echo "(*) ends with the error for an integer of more than 4300 decimal digits, before installing;"
echo "    its added time is measured against the same error from a 3600-digit integer"

# --- the reader alone against a bare libyaml parse ---------------------------------

driver="$work/config_reader_driver"
driver_libs=(-lyaml -lfmt -pthread)
# A reader still built on yaml-cpp needs it too.
if nm -C "$ORVO_BUILD_DIR/liborvo_lib.a" 2>/dev/null | grep ' U YAML::' >/dev/null; then driver_libs+=(-lyaml-cpp); fi
"${CXX:-g++}" -std=c++20 -O2 -I"$here/src" "$here/bench/config_reader_driver.cpp" \
  "$ORVO_BUILD_DIR/liborvo_lib.a" "${driver_libs[@]}" -o "$driver"

# gen_reader_file KIND ENTRIES FILE
gen_reader_file() {
  awk -v kind="$1" -v n="$2" 'BEGIN {
    if (kind == "unread lists") {
      print "unread:"
      for (i = 0; i < n; i++) printf "  - %d\n", i
      print "global_configs:"
      print "  variables: {BOOT_TIMEOUT: 150}"
      exit
    }
    print "global_configs:"
    print "  variables:"
    for (i = 0; i < n; i++) {
      if (kind == "variables") printf "    k_%d: %d\n", i, i
      else if (kind == "strings") printf "    k_%d: \"value %d\"\n", i, i
      else printf "    0x%x: %d\n", i + 4096, i
    }
  }' > "$3"
}

kinds=("variables" "strings" "hex keys" "unread lists")
sizes=(16384 32768 65536 131072)
for kind in "${kinds[@]}"; do
  for entries in "${sizes[@]}"; do gen_reader_file "$kind" "$entries" "$work/reader-${kind// /-}-$entries.yaml"; done
done
# The sizes take turns, ORVO_DRIVER_ROUNDS rounds (default 5), and each
# keeps its shortest times: a busy spell of the machine then falls on every
# size alike instead of on one of them.  Smaller files run more often (as
# many runs as the largest file's in all), so that the shortest run of each
# size is as sure as the others'.
declare -A best_reader best_libyaml
for ((round = 0; round < ${ORVO_DRIVER_ROUNDS:-5}; round++)); do
  for kind in "${kinds[@]}"; do
    for entries in "${sizes[@]}"; do
      file="$work/reader-${kind// /-}-$entries.yaml"
      runs=$(( ${ORVO_DRIVER_RUNS:-5} * 131072 / entries ))
      read -r reader libyaml ratio status < <("$driver" "$file" "$runs")
      [ "$status" = ok ] || { echo "the reader refused $file" >&2; exit 1; }
      key="$kind/$entries"
      best_reader[$key]=$(awk -v a="$reader" -v b="${best_reader[$key]:-$reader}" 'BEGIN { print (a < b ? a : b) }')
      best_libyaml[$key]=$(awk -v a="$libyaml" -v b="${best_libyaml[$key]:-$libyaml}" 'BEGIN { print (a < b ? a : b) }')
    done
  done
done

echo
printf '%-26s  %8s  %10s  %10s  %6s  %7s\n' case entries reader_s libyaml_s ratio growth
for kind in "${kinds[@]}"; do
  previous=""
  for entries in "${sizes[@]}"; do
    key="$kind/$entries"
    reader=${best_reader[$key]}
    libyaml=${best_libyaml[$key]}
    growth=$([ -n "$previous" ] && awk -v a="$reader" -v b="$previous" 'BEGIN { printf "%.2fx", a / b }' || echo -)
    printf '%-26s  %8d  %10.4f  %10.4f  %6.2f  %7s\n' "$kind" "$entries" "$reader" "$libyaml" \
      "$(awk -v a="$reader" -v b="$libyaml" 'BEGIN { print a / b }')" "$growth"
    previous=$reader
  done
done
for kind in unread value; do
  read -r reader libyaml ratio status < <("$driver" "$work/bigint-$kind.yaml" "${ORVO_DRIVER_RUNS:-5}" 2>/dev/null)
  label="1 MiB hex int, $kind"
  [ "$status" = ok ] || label="$label (*)"
  printf '%-26s  %8s  %10.4f  %10.4f  %6.2f  %7s\n' "$label" 1 "$reader" "$libyaml" "$ratio" -
done
echo "(*) the reader refuses the file (an integer of more than 4300 decimal digits); its time is the time to refuse it"
