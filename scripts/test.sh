#!/usr/bin/env bash
# Installs what is needed, builds with warnings as errors and runs the whole test suite,
# on Linux and (the network end-to-end part) with the Windows build under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DZEVIREZ_WERROR=ON
cmake --build build
ctest --test-dir build -j8 --output-on-failure --timeout 600
# The Windows build, and the network end-to-end tests again with it under wine.
bash scripts/test-wine.sh build
