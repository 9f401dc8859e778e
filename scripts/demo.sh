#!/usr/bin/env bash
# Installs what is needed, builds the agent and runs its main job against the
# loopback test server in a temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build/release}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target varnel-agent
"$BUILD_DIR/src/main/varnel-agent" help
