#!/usr/bin/env bash
# Builds the libFuzzer targets (the "fuzz" preset, clang) and runs each for
# the given number of seconds (default 60), or only the targets named after
# it (fuzz.sh SECONDS fuzz_a fuzz_b), two at a time at the lowest
# priority, starting from its seeds in fuzz/corpus/<target>/. New inputs go
# to build-fuzz/fuzz/corpus/<target>/, crashes to
# build-fuzz/fuzz/artifacts/<target>/, full logs to build-fuzz/fuzz/logs/.
# Prints executions, coverage and findings (crashes, leaks, timeouts, out of
# memory) per target, and the inputs libFuzzer found slow, which on a busy
# machine are often only the machine; exits 1 when any target found something.
set -euo pipefail

seconds="${1:-60}"
shift || true
jobs="${QX_FUZZ_JOBS:-2}"
cd "$(dirname "$0")/.."
# clang with its libFuzzer and sanitizer runtimes, only for fuzzing.
./scripts/setup.sh clang libclang-rt-14-dev
command -v clang++ >/dev/null || { echo "fuzz: clang++ is needed" >&2; exit 1; }

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

out=build-fuzz/fuzz
mkdir -p "$out/logs"
# The targets to run, with their input limits.
if [ "$#" -gt 0 ]; then
  for name in "$@"; do
    grep -q "^$name " "$out/targets.txt" || { echo "fuzz: no target $name" >&2; exit 2; }
  done
  selected=$(grep -E "^($(IFS='|'; echo "$*")) " "$out/targets.txt")
else
  selected=$(cat "$out/targets.txt")
fi
# An undefined-behaviour report stops the run and counts as a finding, as in
# the asan preset; otherwise it would scroll past in the log.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
run_one() {
  local name="$1" max_len="$2"
  mkdir -p "$out/corpus/$name" "$out/artifacts/$name" "fuzz/corpus/$name"
  nice -n 19 "$out/$name" -max_total_time="$seconds" -max_len="$max_len" -timeout=30 \
    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$out/artifacts/$name/" \
    "$out/corpus/$name" "fuzz/corpus/$name" >"$out/logs/$name.log" 2>&1 || true
}

running=0
while read -r name max_len; do
  [ -n "$name" ] || continue
  echo "fuzz: $name for ${seconds}s (max_len $max_len)" >&2
  run_one "$name" "$max_len" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done <<<"$selected"
wait

found=0
printf '%-28s %14s %8s %8s %9s %s\n' target executions cov ft findings slow
while read -r name max_len; do
  [ -n "$name" ] || continue
  log="$out/logs/$name.log"
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}' | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  findings=$(find "$out/artifacts/$name" -type f ! -name 'slow-unit-*' | wc -l)
  slow=$(find "$out/artifacts/$name" -type f -name 'slow-unit-*' | wc -l)
  printf '%-28s %14s %8s %8s %9s %s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$findings" "$slow"
  [ "$findings" -eq 0 ] || found=1
done <<<"$selected"
exit "$found"
