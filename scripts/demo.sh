#!/usr/bin/env bash
# The main job against the bundled controller simulator: installs what is
# needed, builds, upgrades the simulated controller from a package, writes an
# FPGA image into its configuration flash, dumps the flash back and checks it.
#
# The simulator serves on 127.0.0.1 (ZEVIREZ_DEMO_ADDRESS picks another address
# of 127/8 when one started by hand already holds it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build
# A new build directory is configured without the test suite, which would
# need more packages; one that has it keeps it.
if [ -f build/CMakeCache.txt ]; then
  cmake -S . -B build >/dev/null
else
  cmake -S . -B build -G Ninja -DZEVIREZ_TESTS=OFF >/dev/null
fi
# What `cmake --install` and `cpack` take, the man pages included.
cmake --build build --target zevirez zevirez-sim zevirez-pack zevirez-man

address=${ZEVIREZ_DEMO_ADDRESS:-127.0.0.1}
package=examples/vx1-main.zrp
image=examples/vx1-fpga.rpd
work=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "demo: $*" >&2; exit 1; }

started=$(date +%s%N)
build/sim/zevirez-sim --quiet --state "$work/state" "$address" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 200); do
  grep -q "serving on" "$work/sim.log" && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    cat "$work/sim.log" >&2
    sim_pid=
    fail "the simulator could not start on $address:16161; if another program holds it," \
         "run again with ZEVIREZ_DEMO_ADDRESS set to another address of 127.0.0.0/8"
  fi
  sleep 0.05
done
grep -q "serving on" "$work/sim.log" || fail "the simulator did not come up on $address:16161"

# Each command's output goes to a log; a failure shows its end.
run() {
  local log="$work/$1.log"
  echo "+ zevirez $*"
  build/src/zevirez "$@" >"$log" 2>&1 || { tail -n 20 "$log" >&2; fail "zevirez $1 failed"; }
}
run upgrade "$address" "$package"
run fpgaflash "$address" "$image"
run epcsdump "$address" "$work/dump.bin"

banks=$(grep -c "Flash verified OK" "$work/upgrade.log" || true)
[ "$banks" -gt 0 ] || fail "upgrade verified no bank"
size=$(stat -c %s "$image")
[ "$(stat -c %s "$work/dump.bin")" -eq 2097152 ] || fail "the dump is not 2 MiB"
cmp -s -n "$size" "$image" "$work/dump.bin" || fail "the dump does not begin with $image"
kill -TERM "$sim_pid"
wait "$sim_pid" || fail "the simulator did not stop cleanly"
sim_pid=
seconds=$(( ($(date +%s%N) - started) / 1000000 ))
printf 'demo: upgraded the simulated controller from %s (%d banks verified), flashed %s (%d bytes) and read it back identical, in %d.%03d s\n' \
  "$package" "$banks" "$image" "$size" $((seconds / 1000)) $((seconds % 1000))
