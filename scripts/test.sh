#!/usr/bin/env bash
# Installs what is needed, builds with warnings as errors (also in Release) and runs the whole test suite,
# on Linux (plain, and again under AddressSanitizer and UndefinedBehaviorSanitizer, with
# short runs of the fuzz targets) and (the network end-to-end part) with the Windows
# build under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DZEVIREZ_WERROR=ON -DZEVIREZ_TESTS=ON
cmake --build build
ctest --test-dir build -j8 --output-on-failure --timeout 600
# The programs as a packager builds them: optimised, where other warnings appear.
cmake -S . -B build-release -G Ninja -DZEVIREZ_WERROR=ON -DZEVIREZ_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Release
cmake --build build-release --target zevirez zevirez-sim zevirez-pack
# The same suite under the sanitizers, but for the minutes-long QEMU guest run.
cmake -S . -B build-asan -G Ninja -DZEVIREZ_WERROR=ON -DZEVIREZ_SANITIZE=ON -DZEVIREZ_TESTS=ON
cmake --build build-asan
ctest --test-dir build-asan -j8 -LE guest --output-on-failure --timeout 600
# Every fuzz target for a short while (fuzz/), under both sanitizers too.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DZEVIREZ_WERROR=ON \
  -DZEVIREZ_FUZZ=ON -DZEVIREZ_SANITIZE=ON
cmake --build build-fuzz
ctest --test-dir build-fuzz -L fuzz -j2 --output-on-failure
# The Windows build, and the network end-to-end tests again with it under wine.
bash scripts/test-wine.sh build
