#!/usr/bin/env bash
# Installs the Debian packages a job needs: `deps.sh build` for building the
# programs, their man pages and packages (cpack) and for the demo, `deps.sh test`
# (the default) for the whole test suite.
set -euo pipefail
# scdoc: the man pages; dpkg-dev: dpkg-shlibdeps, for the .deb's dependencies
packages=(cmake ninja-build g++ pkg-config zlib1g-dev libcurl4-openssl-dev scdoc dpkg-dev)
if [ "${1:-test}" = test ]; then
  packages+=(libgtest-dev python3 openssl srecord binutils
             # the man pages rendered with warnings on, the completion's test
             groff-base bash-completion
             # the udev rule read by udevadm
             udev
             # the benchmarks in bench/ (built with the tests, run by hand)
             libbenchmark-dev
             # the fuzz targets: clang with libFuzzer and the sanitizer runtimes
             clang libclang-rt-14-dev
             # the USB test guest: QEMU, a kernel with uhid and hidraw, busybox, xz for the kernel
             qemu-system-x86 linux-image-amd64 busybox-static xz-utils)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
