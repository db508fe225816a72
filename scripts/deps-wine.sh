#!/usr/bin/env bash
# Debian packages of the Windows cross build (mingw-w64 with the posix thread
# model, zlib for mingw-w64; scdoc and groff for its man pages as text) and of
# running its tests under wine (and unzip, for the tests run the .exe of the
# Windows package).
set -euo pipefail
packages=(g++-mingw-w64-i686-posix libz-mingw-w64-dev wine wine32 unzip scdoc groff-base)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # wine32 is an i386 package.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
