#!/usr/bin/env bash
# Installs what is needed, builds, and runs the tool against the bundled
# controller simulator on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja
cmake --build build --target zevirez zevirez-sim
address=127.0.0.1
build/sim/zevirez-sim --quiet "$address" &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null; wait $sim_pid 2>/dev/null || true' EXIT
sleep 0.3
build/src/zevirez startloader "$address"
build/src/zevirez reboot "$address"
echo "demo: started the simulated controller's bootloader and rebooted it"
