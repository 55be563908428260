#!/usr/bin/env bash
# Builds the libFuzzer harnesses in fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs each one for a bounded time from its
# seed corpus in fuzz/corpus/<harness>/. A crash, sanitizer report, failed
# property, hang or runaway allocation fails the run and prints the input.
#
#   scripts/fuzz.sh [harness...]       all harnesses when none is named
#
#   FUZZ_SECONDS    seconds per harness (default 45)
#   FUZZ_JOBS       harnesses run at once (default: the number of cores)
#   FUZZ_SEED       libFuzzer's random seed (default: a new one each run);
#                   CI fixes it so a run repeats what was tried before
#   FUZZ_BUILD_DIR  build directory (default build-fuzz)
#   FUZZ_KEEP       a directory that keeps each harness's grown corpus and
#                   findings (default: a temporary directory, removed)
#
# New inputs are written to the work directory, never into fuzz/corpus/.
# To replay a finding: build-fuzz/fuzz/fuzz_<harness> <file>.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/deps.sh clang libclang-rt-14-dev

seconds=${FUZZ_SECONDS:-45}
jobs=${FUZZ_JOBS:-$(nproc)}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}

# -O1 with line tables: quick to build, readable stack traces; no NDEBUG.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DVANTREL_FUZZ=ON -DVANTREL_TESTS=OFF \
  -DVANTREL_BENCH=OFF -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_C_FLAGS_FUZZ="-O1 -gline-tables-only" \
  -DCMAKE_CXX_FLAGS_FUZZ="-O1 -gline-tables-only" -DCMAKE_ASM_FLAGS_FUZZ="" >/dev/null

if [ $# -gt 0 ]; then
  harnesses=("$@")
else
  harnesses=()
  for f in fuzz/*.cpp; do harnesses+=("$(basename "$f" .cpp)"); done
fi
targets=()
for h in "${harnesses[@]}"; do targets+=("fuzz_$h"); done
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

# Files the harnesses write go to memory when it can take them (the
# installer harnesses sync every file they write).
if [ -n "${FUZZ_KEEP:-}" ]; then
  work=$FUZZ_KEEP
  mkdir -p "$work"
else
  base=/tmp
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; fi
  work=$(mktemp -d "$base/vantrel-fuzz.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi

run_one() {
  local h=$1
  local dir=$work/$h
  mkdir -p "$dir/corpus" "$dir/tmp"
  local status=0
  # libFuzzer stops itself after max_total_time; the outer timeout only
  # guards against a harness stuck outside its reach.
  TMPDIR=$dir/tmp ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    timeout $((seconds + 120)) "$build/fuzz/fuzz_$h" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
    ${FUZZ_SEED:+-seed="$FUZZ_SEED"} -print_final_stats=1 -artifact_prefix="$dir/" \
    "$dir/corpus" "$root/fuzz/corpus/$h" >"$dir/log" 2>&1 || status=$?
  echo "$status" >"$dir/status"
}

running=0
for h in "${harnesses[@]}"; do
  if [ ! -d "fuzz/corpus/$h" ]; then
    echo "fuzz: no seed corpus fuzz/corpus/$h" >&2
    exit 1
  fi
  run_one "$h" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

passed=0
failed=0
for h in "${harnesses[@]}"; do
  dir=$work/$h
  status=$(cat "$dir/status")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  if [ "$status" = "0" ]; then
    passed=$((passed + 1))
    echo "fuzz_$h: ok (${runs:-?} runs in ${seconds} s)"
  else
    failed=$((failed + 1))
    echo "fuzz_$h: FAILED (exit $status)"
    tail -n 60 "$dir/log"
    for a in "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-*; do
      [ -f "$a" ] || continue
      echo "input $(basename "$a") ($(wc -c <"$a") bytes), base64:"
      base64 -w 0 "$a" | head -c 20000
      echo
    done
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
