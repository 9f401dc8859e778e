#!/usr/bin/env bash
# Installs what is needed, builds everything with warnings as errors and runs
# all tests; then the sanitizer runs:
#   - AddressSanitizer + UBSan (clang, one build with libFuzzer coverage): the
#     whole test suite, or on a machine too slow for it the part that reads
#     outside input or holds keys (see "Scope" below), then every fuzz target
#     for a short smoke time over its kept corpus and regression inputs;
#   - ThreadSanitizer (GCC): the worker runtime, launcher, controller,
#     heartbeat, sync and terminal tests.
#
# Settings (environment):
#   SANITIZERS=0            skips the sanitizer runs;
#   SANITIZER_SCOPE=full|small   overrides the scope chosen from the machine;
#   FUZZ_SMOKE_SECONDS      the time per fuzz target;
#   VARNEL_TEST_TIME_SCALE  overrides the measured patience factor of waits;
#   BUILD=0                 runs the tests of the trees already built (no
#                           install, nothing compiled; each tree's configure
#                           step runs again only for its time-outs);
#   JOBS                    parallel compile and test jobs (default: cores).
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)

BUILD=${BUILD:-1}
if [ "$BUILD" = 1 ]; then
  bash scripts/setup.sh
  # The layering rules first: a forbidden include fails before anything builds.
  bash scripts/check_layering.sh
fi

BUILD_DIR=${BUILD_DIR:-build/test}
ASAN_DIR=${ASAN_DIR:-build/asan}
TSAN_DIR=${TSAN_DIR:-build/tsan}
CORES=$(nproc)
JOBS=${JOBS:-$CORES}
SANITIZERS=${SANITIZERS:-1}

# --- The machine, measured ----------------------------------------------------
# A fixed single-threaded loop, its processor time taken (the best of three):
# that over its time on an idle 2024 x86-64 server core (about 0.25 s) is how
# much slower one core is here. The load average over the cores is how much
# of the machine other work takes.
calibration_ms=""
for _ in 1 2 3; do
  ms=$({ TIMEFORMAT=%3U; time awk 'BEGIN { s = 0; for (i = 0; i < 5000000; i++) s += i % 7; exit (s < 0) }'; } 2>&1)
  ms=$(awk -v t="$ms" 'BEGIN { printf "%d\n", t * 1000 }')
  if [ -z "$calibration_ms" ] || ((ms < calibration_ms)); then calibration_ms=$ms; fi
done
# The load counts the whole machine, so it is set against all of its
# processors (more than CORES when this run is confined to a few of them):
# the one-minute average, or the processes running right now when more (the
# average lags behind work that has just begun), less this script itself.
read -r load _ _ running _ </proc/loadavg
running=$((${running%/*} - 1))
load=$(awk -v l="$load" -v r="$running" 'BEGIN { print (r > l ? r : l) }')
online=$(getconf _NPROCESSORS_ONLN)
read -r SPEED BUSY <<<"$(awk -v ms="$calibration_ms" -v load="$load" -v cores="$online" 'BEGIN {
  speed = ms / 250; if (speed < 1) speed = 1
  busy = load / cores; if (busy < 1) busy = 1
  printf "%.1f %.1f\n", speed, busy }')"
# Every wait in the tests is stretched by this factor (the sanitizer builds
# add their own); it only makes the tests more patient, never less strict.
if [ -z "${VARNEL_TEST_TIME_SCALE:-}" ]; then
  VARNEL_TEST_TIME_SCALE=$(awk -v s="$SPEED" -v b="$BUSY" 'BEGIN { f = s * b; if (f > 10) f = 10; printf "%.1f\n", f }')
fi
export VARNEL_TEST_TIME_SCALE

# --- Scope --------------------------------------------------------------------
# Minutes each stage takes on 2 idle cores with no compiler cache (build and
# tests, measured): the normal one with the checks before it BASE_MINUTES,
# AddressSanitizer + UBSan over the whole suite with the fuzz smoke
# ASAN_FULL_MINUTES (ASAN_SMALL_MINUTES over the part that reads outside
# input or holds keys), ThreadSanitizer TSAN_MINUTES. The time scales with
# the cores and the speed and load measured above, and is rounded up. The
# whole suite runs under the sanitizers when the estimate stays within
# BUDGET_MINUTES: 80% of half of CI's 90-minute limit, the rest left for the
# package installs of a fresh machine and a machine noisier than this one.
BASE_MINUTES=10.5 ASAN_FULL_MINUTES=20.7 ASAN_SMALL_MINUTES=11 TSAN_MINUTES=5.3 BUDGET_MINUTES=36
estimate() {  # estimate <AddressSanitizer stage minutes on 2 idle cores>
  awk -v a="$1" -v base="$BASE_MINUTES" -v t="$TSAN_MINUTES" -v cores="$CORES" -v s="$SPEED" -v b="$BUSY" \
    'BEGIN { c = cores > 8 ? 8 : cores; m = (base + a + t) * 2 / c * s * b; printf "%d\n", m == int(m) ? m : int(m) + 1 }'
}
full_estimate=$(estimate "$ASAN_FULL_MINUTES")
if [ "$BUILD" = 0 ]; then
  SANITIZER_SCOPE=built
  scope_reason="BUILD=0: the tests each tree was built with"
elif [ -n "${SANITIZER_SCOPE:-}" ]; then
  scope_reason="set by SANITIZER_SCOPE"
elif ((full_estimate <= BUDGET_MINUTES)); then
  SANITIZER_SCOPE=full
  scope_reason="the whole run is estimated at $full_estimate minutes, within $BUDGET_MINUTES"
else
  SANITIZER_SCOPE=small
  scope_reason="the whole suite under the sanitizers is estimated at $full_estimate minutes, over $BUDGET_MINUTES;\
 the part that reads outside input at $(estimate "$ASAN_SMALL_MINUTES")"
fi
echo "test: machine: $CORES cores for this run, one core ${SPEED}x slower than the reference, load ${BUSY}x the processors;" \
  "waits stretched ${VARNEL_TEST_TIME_SCALE}x"
if [ "$SANITIZERS" = 1 ]; then
  echo "test: sanitizer scope: $SANITIZER_SCOPE ($scope_reason)"
else
  echo "test: sanitizer runs skipped (SANITIZERS=$SANITIZERS)"
fi

# The AddressSanitizer + UBSan part of the small scope: parsing, crypto, keys,
# HTTP, sync, terminal and mesh: what reads the server's answers, agent.conf,
# key files, the terminal streams and the measurement plan, and what writes
# keys.
ASAN_SMALL_TESTS="varnel_shared_base_tests;varnel_shared_configuration_tests;varnel_shared_crypto_tests;\
varnel_shared_keys_tests;varnel_shared_certificate_tests;varnel_shared_api_tests;varnel_shared_api_cloud_tests;\
varnel_shared_api_terminal_tests;varnel_agent_json_tests;varnel_agent_http_tests;varnel_agent_keys_tests;\
varnel_agent_keys_material_tests;varnel_agent_sync_tests;varnel_agent_terminal_tests;varnel_tovrin_contracts_tests;\
varnel_tovrin_mesh_tests"
TSAN_TESTS="varnel_shared_hosting_tests;varnel_agent_hosting_tests;varnel_agent_heartbeat_tests;\
varnel_agent_sync_tests;varnel_agent_terminal_tests"
if [ "$SANITIZER_SCOPE" = built ]; then
  FUZZ_SMOKE_SECONDS=${FUZZ_SMOKE_SECONDS:-8}
  ASAN_TESTS_ONLY=$(sed -n 's/^VARNEL_TESTS_ONLY:STRING=//p' "$ASAN_DIR/CMakeCache.txt" 2>/dev/null || true)
elif [ "$SANITIZER_SCOPE" = small ]; then
  FUZZ_SMOKE_SECONDS=${FUZZ_SMOKE_SECONDS:-8}
  ASAN_TESTS_ONLY=${ASAN_TESTS_ONLY-$ASAN_SMALL_TESTS}
else
  FUZZ_SMOKE_SECONDS=${FUZZ_SMOKE_SECONDS:-20}
  ASAN_TESTS_ONLY=${ASAN_TESTS_ONLY-}
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

stage_time() {  # stage_time <name> <since>: one line with the stage's minutes
  echo "test: $1 took $((($(date +%s) - $2 + 30) / 60)) min"
}

# refresh <dir>: with BUILD=0, the tree's CTest time-outs are made again from
# this run's time scale (the configure step alone; nothing is compiled).
refresh() {
  cmake -S . -B "$1" >/dev/null
}

# build <dir> <target list, ';'-separated, empty for everything>
build() {
  local dir=$1 targets=()
  [ -z "$2" ] || IFS=';' read -r -a targets <<<"$2"
  if ((${#targets[@]})); then
    cmake --build "$dir" -j "$JOBS" --target "${targets[@]}"
  else
    cmake --build "$dir" -j "$JOBS"
  fi
}

# tree <label> <dir> <targets> [configure arguments...]: with BUILD=1
# configures and builds the tree (only <targets>, ';'-separated, when not
# empty), with BUILD=0 makes its time-outs again; then sets t for the tests.
# Every tree is a unity build: a folder's files are compiled a batch at a
# time, which halves what the compilers spend parsing the same headers
# (Asio, Beast, nlohmann, GoogleTest) again for every file.
tree() {
  local label=$1 dir=$2 targets=$3
  shift 3
  t=$(date +%s)
  if [ "$BUILD" = 1 ]; then
    cmake -S . -B "$dir" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_UNITY_BUILD=ON "$@"
    build "$dir" "$targets"
    stage_time "the $label build" "$t"
    t=$(date +%s)
  else
    refresh "$dir"
  fi
}

# The normal build is unoptimised: a third less compile time, and the tests
# spend their time in OpenSSL, the disk, child processes and waits. The
# sanitizer builds keep -O1, which the sanitizers need to run at a useful
# speed.
tree normal "$BUILD_DIR" "" -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g0" -DVARNEL_WERROR=ON
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$JOBS" --timeout 300)
stage_time "the tests" "$t"

if [ "$SANITIZERS" = 1 ]; then
  # Any sanitizer report fails the test that triggered it.
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"

  echo "test: AddressSanitizer + UBSan ($ASAN_DIR, ${ASAN_TESTS_ONLY:-every test})"
  asan_targets=""
  if [ -n "$ASAN_TESTS_ONLY" ]; then
    # Only the listed tests and the fuzz targets, not every library.
    asan_targets="$ASAN_TESTS_ONLY;$(sed -n 's/^varnel_fuzzer(\([a-z_]*\).*/\1_fuzzer/p' fuzz/CMakeLists.txt | paste -sd';')"
  fi
  CXX=clang++ tree "AddressSanitizer + UBSan" "$ASAN_DIR" "$asan_targets" \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" -DVARNEL_SANITIZE=address,undefined -DVARNEL_FUZZ=ON \
    -DVARNEL_TESTS_ONLY="$ASAN_TESTS_ONLY"
  (cd "$ASAN_DIR" && ctest --output-on-failure -j "$JOBS" --timeout 600)
  BUILD_DIR="$ASAN_DIR" FUZZ_WORK="$ASAN_DIR/fuzz-smoke" bash scripts/fuzz.sh "$FUZZ_SMOKE_SECONDS"
  stage_time "the AddressSanitizer + UBSan tests and fuzz smoke" "$t"

  echo "test: ThreadSanitizer ($TSAN_DIR)"
  CXX=g++ tree ThreadSanitizer "$TSAN_DIR" "$TSAN_TESTS" \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DVARNEL_SANITIZE=thread -DVARNEL_TESTS_ONLY="$TSAN_TESTS"
  (cd "$TSAN_DIR" && ctest --output-on-failure -j "$JOBS" --timeout 600)
  stage_time "the ThreadSanitizer tests" "$t"
fi
echo "test: all stages passed in $((($(date +%s) - started + 30) / 60)) min"
