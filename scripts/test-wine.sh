#!/usr/bin/env bash
# Builds zevirez.exe with mingw-w64 and runs the network end-to-end tests with it
# under wine, against the Linux-side simulator on loopback.
#   scripts/test-wine.sh [native build dir, default build] [cross build dir, default <native>-win32]
# The test programs are those of the native build (built here if needed); they
# start zevirez.exe through wine instead of the Linux tool.
set -euo pipefail
cd "$(dirname "$0")/.."
native=$(realpath -m "${1:-build}")
cross=$(realpath -m "${2:-${native}-win32}")

bash scripts/deps-wine.sh
if [ ! -f "$native/CMakeCache.txt" ]; then
  cmake -S . -B "$native" -G Ninja -DZEVIREZ_WERROR=ON
fi
cmake --build "$native"
# The recover tests' server address comes from the native build.
cmake -S . -B "$cross" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
      -DZEVIREZ_WERROR=ON --no-warn-unused-cli \
      -DZEVIREZ_WINE_RECOVER_TEST_URL="$(cat "$native/tests/recover-test-url.txt")" >/dev/null
cmake --build "$cross" --target zevirez zevirez-pack zevirez-man zevirez-recover-test trust_ca hid_list

# One prefix per native build, created once; one wineserver kept warm for the
# whole run, since every cold start costs seconds.
export WINEPREFIX="$native/wine-prefix"
export WINEDEBUG=-all
# Neither .NET nor the HTML engine is needed; without this wineboot asks for them.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "test-wine: creating the wine prefix $WINEPREFIX"
  wineboot --init >/dev/null 2>&1
  wineserver --wait
fi
wineserver --persistent </dev/null >/dev/null 2>&1 || true  # or one is running already
trap 'wineserver --kill' EXIT
# The tests run the zevirez.exe of the Windows package, which must hold it,
# the packer, the README, the examples and the man pages as text.
rm -rf "$cross/package"
cpack --config "$cross/CPackConfig.cmake" -B "$cross/package" >/dev/null
unzip -q "$cross"/package/zevirez-*.zip -d "$cross/package/unpacked"
unpacked=("$cross"/package/unpacked/zevirez-*)
for f in zevirez.exe zevirez-pack.exe README.md examples/vx1-main.hex examples/vx1-main.zrp \
         man/zevirez.txt man/zevirez-pack.txt; do
  [ -f "$unpacked/$f" ] || { echo "test-wine: the package lacks $f" >&2; exit 1; }
done
export ZEVIREZ_TEST_TOOL="$unpacked/zevirez.exe"
# The package's packer writes what the tool takes, and refuses to write over an input.
scratch=$(mktemp -d)
cp "$unpacked/examples/vx1-main.hex" "$scratch/main.hex"
wine "$unpacked/zevirez-pack.exe" "$scratch/p.zrp" micr="$scratch/main.hex" >/dev/null
wine "$unpacked/zevirez-pack.exe" --info "$scratch/p.zrp" >/dev/null
if wine "$unpacked/zevirez-pack.exe" "$scratch/main.hex" micr="$scratch/main.hex" >/dev/null 2>&1 ||
   ! cmp -s "$scratch/main.hex" "$unpacked/examples/vx1-main.hex"; then
  echo "test-wine: zevirez-pack.exe wrote over its input" >&2; exit 1
fi
rm -rf "$scratch"
# The first program started brings up wine's own services, which stay for the
# server's lifetime holding the standard output they inherited: started from a
# test, they would keep its pipes open and the test waiting for their end.
wine "$ZEVIREZ_TEST_TOOL" </dev/null >/dev/null 2>&1 || true

export ZEVIREZ_TEST_RECOVER_TOOL="$cross/tests/wine/zevirez-recover-test.exe"
export ZEVIREZ_TEST_TRUST_CA="$cross/tests/wine/trust_ca.exe"
export ZEVIREZ_TEST_HID_LIST="$cross/tests/wine/hid_list.exe"
export ZEVIREZ_TEST_TOOL_WRAPPER
ZEVIREZ_TEST_TOOL_WRAPPER=$(command -v wine)

# The suites (or single tests) that run the tool as a child process over the
# network link, and the Windows HID layer on wine's own devices. BadInput stays
# out: its inputs are Linux file kinds (FIFOs, /proc, /dev/zero, symbolic links).
suites=(Usage Dispatch Startloader Reboot ArmUpgrade Upgrade Recover FpgaFlash EpcsDump
        SpiupgradeNetwork Examples.UpgradeFlashAndDumpWithThem WindowsHid)
# Left out, each for a reason that lies outside the tool:
excluded=(
  # Linux symbolic links are no Windows links: wine shows the link as a plain
  # file, so the dump replaces the link instead of the file it names.
  EpcsDump.RetriesAnotherAddressAndReplacesTheOutput
  # Starts the tool under a shell's address-space limit (ulimit -v), which
  # wine itself cannot start under.
  Upgrade.PackageLargerThanMemory
)
args=(-R "^($(IFS='|'; echo "${suites[*]}"))(\\.|\$)")
if [ ${#excluded[@]} -gt 0 ]; then
  args+=(-E "^($(IFS='|'; echo "${excluded[*]}"))\$")
fi
echo "test-wine: network end-to-end tests with $ZEVIREZ_TEST_TOOL under wine"
# A test that fails under wine gets one more run: once in six runs, the first
# recovery download of a run in a fresh prefix failed before reaching the test
# server, and passed on the next try. A fault of the tool fails both runs.
ctest --test-dir "$native" -j4 --output-on-failure --timeout 300 --repeat until-pass:2 "${args[@]}"
