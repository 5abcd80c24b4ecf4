#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test of one preset
# (default: "default"; "asan" runs them under the sanitizers).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
./scripts/setup.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset"
