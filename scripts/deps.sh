#!/usr/bin/env bash
# Debian packages the build, the tests and the demo need.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config zlib1g-dev libcurl4-openssl-dev libgtest-dev
          python3 openssl srecord)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
