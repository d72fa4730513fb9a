#!/usr/bin/env bash
# Builds the library and canaltool, then runs the demo on two simulated adapters.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh demo
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" --target canaltool canalusb canalusb-sim
exec build/release/bin/canaltool demo "$@"
