#!/usr/bin/env bash
# Installs the Debian packages the build needs (when missing), then
# configures and builds. Extra arguments go to the CMake configure step.
#   BUILD_DIR      build folder (default: build)
#   BUILD_TARGETS  the targets to build, separated by blanks (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev
  libsqlite3-dev libcurl4-openssl-dev libssl-dev libsodium-dev libzip-dev zlib1g-dev
  libcivetweb-dev nlohmann-json3-dev libutf8proc-dev libfuse3-dev fuse3 libabsl-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev sqlite3 curl ca-certificates openssl rclone
  libxml2-dev xdg-utils rsync libgdk-pixbuf-2.0-dev fio
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

BUILD="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD" -G Ninja "$@"
if [ -n "${BUILD_TARGETS:-}" ]; then
  # shellcheck disable=SC2086 # one word per target
  cmake --build "$BUILD" --target ${BUILD_TARGETS}
else
  cmake --build "$BUILD"
fi
