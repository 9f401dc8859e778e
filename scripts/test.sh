#!/usr/bin/env bash
# Installs what is needed, builds everything with warnings as errors and runs
# all tests; then the sanitizer runs:
#   - AddressSanitizer + UBSan (clang, one build with libFuzzer coverage): the
#     whole test suite, then every fuzz target for a short smoke time over its
#     kept corpus and regression inputs;
#   - ThreadSanitizer (GCC): the worker runtime, launcher, controller, sync and
#     terminal tests.
# SANITIZERS=0 skips the sanitizer runs; FUZZ_SMOKE_SECONDS (default 20) is
# the time per fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# The layering rules first: a forbidden include fails before anything builds.
bash scripts/check_layering.sh

BUILD_DIR=${BUILD_DIR:-build/test}
JOBS=${JOBS:-$(nproc)}
SANITIZERS=${SANITIZERS:-1}
FUZZ_SMOKE_SECONDS=${FUZZ_SMOKE_SECONDS:-20}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

cmake -S . -B "$BUILD_DIR" -G Ninja "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g0" \
  -DVARNEL_WERROR=ON
cmake --build "$BUILD_DIR" -j "$JOBS"
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$JOBS" --timeout 300)

[ "$SANITIZERS" = 1 ] || exit 0

# Any sanitizer report fails the test that triggered it.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

ASAN_DIR=${ASAN_DIR:-build/asan}
echo "test: AddressSanitizer + UBSan build ($ASAN_DIR)"
CXX=clang++ cmake -S . -B "$ASAN_DIR" -G Ninja "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" \
  -DVARNEL_SANITIZE=address,undefined -DVARNEL_FUZZ=ON
cmake --build "$ASAN_DIR" -j "$JOBS"
(cd "$ASAN_DIR" && ctest --output-on-failure -j "$JOBS" --timeout 600)
BUILD_DIR="$ASAN_DIR" FUZZ_WORK="$ASAN_DIR/fuzz-smoke" bash scripts/fuzz.sh "$FUZZ_SMOKE_SECONDS"

TSAN_DIR=${TSAN_DIR:-build/tsan}
echo "test: ThreadSanitizer build ($TSAN_DIR)"
CXX=g++ cmake -S . -B "$TSAN_DIR" -G Ninja "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DVARNEL_SANITIZE=thread \
  -DVARNEL_TESTS_ONLY="varnel_shared_hosting_tests;varnel_agent_hosting_tests;varnel_agent_heartbeat_tests;varnel_agent_sync_tests;varnel_agent_terminal_tests"
cmake --build "$TSAN_DIR" -j "$JOBS"
(cd "$TSAN_DIR" && ctest --output-on-failure -j "$JOBS" --timeout 600)
