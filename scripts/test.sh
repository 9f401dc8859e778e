#!/usr/bin/env bash
# Installs what is needed, builds everything with warnings as errors and runs
# all tests; then the sanitizer runs:
#   - AddressSanitizer + UBSan (clang, one build with libFuzzer coverage): the
#     whole test suite (with SANITIZER_SCOPE=small its parsing, crypto, keys,
#     sync and terminal part), then every fuzz target for a short smoke time over its
#     kept corpus and regression inputs;
#   - ThreadSanitizer (GCC): the worker runtime, launcher, controller, sync and
#     terminal tests.
# SANITIZERS=0 skips the sanitizer runs; FUZZ_SMOKE_SECONDS is the time per
# fuzz target.
#
# SANITIZER_SCOPE=small (for a machine too slow for the whole run) limits the
# AddressSanitizer + UBSan run to the libraries that read outside input or hold
# keys (ASAN_TESTS_ONLY, see below) and runs each fuzz target 8 seconds; the
# default is the whole suite (CI on 2 cores finishes the whole run in about 20
# minutes).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# The layering rules first: a forbidden include fails before anything builds.
bash scripts/check_layering.sh

BUILD_DIR=${BUILD_DIR:-build/test}
JOBS=${JOBS:-$(nproc)}
SANITIZERS=${SANITIZERS:-1}
SANITIZER_SCOPE=${SANITIZER_SCOPE:-full}
if [ "$SANITIZER_SCOPE" = small ]; then
  FUZZ_SMOKE_SECONDS=${FUZZ_SMOKE_SECONDS:-8}
  # Parsing, crypto, keys, sync and terminal: what reads the server's answers,
  # agent.conf, key files and the terminal streams, and what writes keys.
  ASAN_TESTS_ONLY=${ASAN_TESTS_ONLY-"varnel_shared_base_tests;varnel_shared_configuration_tests;varnel_shared_crypto_tests;\
varnel_shared_keys_tests;varnel_shared_certificate_tests;varnel_shared_api_tests;varnel_shared_api_cloud_tests;\
varnel_shared_api_terminal_tests;varnel_agent_json_tests;varnel_agent_http_tests;varnel_agent_keys_tests;\
varnel_agent_sync_tests;varnel_agent_terminal_tests;varnel_tovrin_contracts_tests"}
else
  FUZZ_SMOKE_SECONDS=${FUZZ_SMOKE_SECONDS:-20}
  ASAN_TESTS_ONLY=${ASAN_TESTS_ONLY-}
fi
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
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"

ASAN_DIR=${ASAN_DIR:-build/asan}
echo "test: AddressSanitizer + UBSan build ($ASAN_DIR, ${ASAN_TESTS_ONLY:-every test})"
CXX=clang++ cmake -S . -B "$ASAN_DIR" -G Ninja "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" \
  -DVARNEL_SANITIZE=address,undefined -DVARNEL_FUZZ=ON -DVARNEL_TESTS_ONLY="$ASAN_TESTS_ONLY"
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
