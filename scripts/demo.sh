#!/usr/bin/env bash
# The main job. Fendo cannot sync a folder yet: this builds everything and
# runs the unit tests of what exists, showing each one by name.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
echo
echo "Fendo's sync daemon is not built yet; running the tests of what exists."
ctest --test-dir "${BUILD_DIR:-build}" -L unit -j"$(nproc)" --output-on-failure
