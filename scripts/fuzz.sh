#!/usr/bin/env bash
# Runs libFuzzer targets from fuzz/ under AddressSanitizer + UBSan.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS (default 60) is the time per target; no TARGET runs them all, JOBS
# (default: the number of cores) at a time. The build is build/asan
# (BUILD_DIR), configured with clang, -DVARNEL_FUZZ=ON and
# -DVARNEL_SANITIZE=address,undefined when missing.
# Each run starts from the kept corpus (fuzz/corpus/<target>) and the
# regression inputs (fuzz/regressions/<target>); new corpus entries go to
# $FUZZ_WORK/<target>/corpus (not into the repository), a crash input to
# $FUZZ_WORK/<target>/, and the script ends with status 1 naming it. Keep
# the crash as fuzz/regressions/<target>/<name> once the fault is mended.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=${1:-60}
shift || true
BUILD_DIR=${BUILD_DIR:-build/asan}
FUZZ_WORK=${FUZZ_WORK:-$BUILD_DIR/fuzz-work}
JOBS=${JOBS:-$(nproc)}

if [ ! -f "$BUILD_DIR/fuzz/targets.txt" ]; then
  CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" \
    -DVARNEL_SANITIZE=address,undefined -DVARNEL_FUZZ=ON
fi
mapfile -t all_targets < "$BUILD_DIR/fuzz/targets.txt"
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${targets[@]/%/_fuzzer}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# One libFuzzer process per target, JOBS of them at a time (each is one
# thread); their summaries are printed in the targets' order.
fuzz_one() {
  local target=$1 work="$FUZZ_WORK/$1" seeds=() dict=() dir
  mkdir -p "$work/corpus"
  for dir in "fuzz/corpus/$target" "fuzz/regressions/$target"; do
    [ -d "$dir" ] && seeds+=("$dir")
  done
  [ -f "fuzz/dictionaries/$target.dict" ] && dict=("-dict=fuzz/dictionaries/$target.dict")
  if "$BUILD_DIR/fuzz/${target}_fuzzer" "$work/corpus" "${seeds[@]}" "${dict[@]}" \
      -max_total_time="$SECONDS_PER_TARGET" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$work/" -print_final_stats=1 >"$work/log.txt" 2>&1; then
    echo ok >"$work/status"
  else
    echo failed >"$work/status"
  fi
}
echo "fuzz: ${#targets[@]} targets for ${SECONDS_PER_TARGET}s each, $JOBS at a time"
running=0
for target in "${targets[@]}"; do
  rm -f "$FUZZ_WORK/$target/status"
  fuzz_one "$target" &
  running=$((running + 1))
  if ((running >= JOBS)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
status=0
for target in "${targets[@]}"; do
  work="$FUZZ_WORK/$target"
  if [ "$(cat "$work/status" 2>/dev/null)" != ok ]; then
    echo "fuzz: $target FAILED; see $work/log.txt and the crash input in $work/" >&2
    status=1
  fi
  grep -E "^stat::number_of_executed_units|^Done" "$work/log.txt" | sed "s/^/fuzz: $target: /" || true
done
exit $status
