#!/usr/bin/env bash
# Builds everything and runs every test (unit, end-to-end and, where
# /dev/fuse is usable, the mount tests). Prints CTest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_TARGETS="" scripts/setup.sh
ctest --test-dir "${BUILD_DIR:-build}" -j"$(nproc)" --output-on-failure
