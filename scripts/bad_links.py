#!/usr/bin/env python3
"""The tool over a bad link: seeded runs of armupgrade, upgrade, fpgaflash and
epcsdump against zevirez-sim with injected faults, and a table of what came of
them.

Every run that exits 0 must leave exactly the intended content in the
simulator's flash (or in the dump file); every other run must exit non-zero.
The script exits 1 when a run broke that rule or did not end.

    scripts/bad_links.py --build build                 # the full table: 20 runs each
    scripts/bad_links.py --build build --quick         # a few small runs, for the test suite
    scripts/bad_links.py --build build --table duplicate   # 2 % of the replies doubled, none lost
    scripts/bad_links.py --build build --table late        # 2 % of the replies 2.3 s late, none lost
    scripts/bad_links.py --build build --table doubled-soon    # every reply doubled, copy 0-3 ms later
    scripts/bad_links.py --build build --table doubled-late    # every reply doubled, copy 2 s later
    scripts/bad_links.py --build build --table doubled-half    # half of the replies doubled
    scripts/bad_links.py --build build --table loss --runs 5   # 1, 5 and 20 % of the replies lost,
                                                               # fixed waits beside quick resends

The expected content is worked out here, independently of the tool's code.
"""
import argparse
import concurrent.futures
import os
import random
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

MAIN_FLASH = 0x7E000
EPCS = 2 * 1024 * 1024
SECTOR = 64 * 1024
SLICE = 32 * 1024
BANKS = [(n * 0x1000, 0x1000) for n in range(8)] + \
        [(0x8000 + (n - 8) * 0x8000, 0x8000) for n in range(8, 22)] + \
        [(0x78000 + (n - 22) * 0x1000, 0x1000) for n in range(22, 28)]
COMMANDS = ["armupgrade", "upgrade", "fpgaflash", "epcsdump"]


def reverse_bits(data):
    table = bytes(int(f"{b:08b}"[::-1], 2) for b in range(256))
    return data.translate(table)


def hex_line(rtype, address, data):
    body = bytes([len(data), address >> 8 & 0xFF, address & 0xFF, rtype]) + data
    return ":" + body.hex().upper() + "%02X" % (-sum(body) & 0xFF)


def intel_hex(blocks):
    """Data records of 32 bytes; a type 04 record before each new 64 KiB region."""
    lines, region = [], 0
    for address, data in blocks:
        for at in range(0, len(data), 32):
            a = address + at
            if a >> 16 != region:
                region = a >> 16
                lines.append(hex_line(4, 0, struct.pack(">H", region)))
            lines.append(hex_line(0, a & 0xFFFF, data[at:at + 32]))
    lines.append(hex_line(1, 0, b""))
    return ("\r\n".join(lines) + "\r\n").encode()


def package(sections):
    body = b"".join(struct.pack("<I", len(data)) + tag + data for tag, data in sections)
    whole = b"ZRPW0001" + bytes(6) + body
    crc = zlib.crc32(whole[:7] + whole[11:]) & 0xFFFFFFFF
    return whole[:8] + struct.pack("<I", crc) + whole[12:]


def programmed(blocks, before):
    """The main flash after verified programming: each bank a block lies in is
    rewritten whole from the zero-filled image; bank 0 carries the boot vector
    checksum in word 5. The blocks never cross a bank boundary."""
    image = bytearray(MAIN_FLASH)
    for address, data in blocks:
        image[address:address + len(data)] = data
    words = struct.unpack("<8I", image[:32])
    struct.pack_into("<I", image, 20, -sum(w for i, w in enumerate(words) if i != 5) & 0xFFFFFFFF)
    flash = bytearray(before)
    for start, size in BANKS:
        if any(start <= a < start + size for a, _ in blocks):
            flash[start:start + size] = image[start:start + size]
    return bytes(flash)


def flashed(image, before):
    """The configuration flash after fpgaflash: the sectors its slices start in
    are erased, then the image goes in bit-reversed, zero-padded to whole slices."""
    padded = reverse_bits(image) + bytes(-len(image) % SLICE)
    erased = -(-len(padded) // SECTOR) * SECTOR
    flash = bytearray(before)
    flash[:erased] = b"\xFF" * erased
    flash[:len(padded)] = padded
    return bytes(flash)


class Sim:
    def __init__(self, sim_path, state, faults, seed, address_pool):
        for _ in range(50):
            self.address = next(address_pool)
            self.process = subprocess.Popen(
                [sim_path, "--quiet", "--state", state, *faults, "--seed", str(seed), self.address],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            said = ""
            for line in self.process.stdout:
                said += line
                if "serving on" in line:
                    return
            self.process.wait()
        raise RuntimeError("no loopback address for the simulator: " + said)

    def stop(self):
        """Returns how many requests the simulator received."""
        self.process.send_signal(signal.SIGTERM)
        said, _ = self.process.communicate(timeout=60)
        for line in said.splitlines():
            words = line.split()
            if words[2:] == ["requests", "received"]:
                return int(words[1])
        return 0


def addresses():
    base = os.getpid()
    n = 0
    while True:
        yield f"127.{200 + base % 50}.{(base >> 6) % 250 + n // 250 % 5}.{n % 250 + 1}"
        n += 1


def one_run(args, command, seed, faults, pool, work, env=None):
    """Returns (status, content_right, seconds, last line, requests received)."""
    rng = random.Random(seed * 7919 + COMMANDS.index(command))
    state = os.path.join(work, "state")
    os.makedirs(state)
    main_before = rng.randbytes(MAIN_FLASH)
    epcs_before = rng.randbytes(EPCS)
    with open(os.path.join(state, "main-flash.bin"), "wb") as f:
        f.write(main_before)
    with open(os.path.join(state, "epcs-flash.bin"), "wb") as f:
        f.write(epcs_before)

    if command in ("armupgrade", "upgrade"):
        # Banks 27, 8 and 0 (0 only in part); the quick form leaves out the 32 KiB bank.
        blocks = [(0x7D100, rng.randbytes(0x600)), (0x0000, rng.randbytes(0x400))]
        if not args.quick:
            blocks.insert(1, (0x8000, rng.randbytes(0x8000)))
        text = intel_hex(blocks)
        name = os.path.join(work, "fw.hex" if command == "armupgrade" else "fw.zrp")
        with open(name, "wb") as f:
            f.write(text if command == "armupgrade" else package([(b"micr", zlib.compress(text))]))
        expected, where = programmed(blocks, main_before), os.path.join(state, "main-flash.bin")
    elif command == "fpgaflash":
        image = rng.randbytes(20000 if args.quick else 200000)
        name = os.path.join(work, "image.rpd")
        with open(name, "wb") as f:
            f.write(image)
        expected, where = flashed(image, epcs_before), os.path.join(state, "epcs-flash.bin")
    else:
        name = os.path.join(work, "dump.bin")
        expected, where = reverse_bits(epcs_before), name

    sim = Sim(args.sim, state, faults, seed, pool)
    started = time.monotonic()
    try:
        # The last line is the tool's own; the hints on standard error come after it.
        run = subprocess.run([args.tool, command, sim.address, name], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, timeout=args.timeout, env=env)
        status, out = run.returncode, run.stdout.decode(errors="replace")
    except subprocess.TimeoutExpired:
        status, out = None, "did not end"
    seconds = time.monotonic() - started
    counts = sim.stop()
    try:
        with open(where, "rb") as f:
            right = f.read() == expected
    except OSError:
        right = False
    last = out.strip().splitlines()[-1] if out.strip() else ""
    return status, right, seconds, last, counts


LOSSES = [0.01, 0.05, 0.2]
WAITS = {"fixed": {"ZEVIREZ_FIXED_WAITS": "1"}, "quick": {"ZEVIREZ_FIXED_WAITS": ""}}


def loss_table(args, commands, pool):
    """Each command at each loss, with the fixed waits and with quick resends
    side by side: how many runs came out right, their run time and the
    requests sent per request of a clean run."""
    results = {}
    clean = {}
    with tempfile.TemporaryDirectory(prefix="bad-links-") as top, \
            concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as runner:
        futures = {}
        for command in commands:
            work = os.path.join(top, f"{command}-clean")
            os.makedirs(work)
            clean[command] = one_run(args, command, 0, [], pool, work)[4]
            for loss in LOSSES:
                for waits, extra_env in WAITS.items():
                    env = dict(os.environ, **extra_env)
                    results[command, loss, waits] = []
                    for seed in range(args.first_seed, args.first_seed + args.runs):
                        work = os.path.join(top, f"{command}-{loss}-{waits}-{seed}")
                        os.makedirs(work)
                        future = runner.submit(one_run, args, command, seed, ["--drop", str(loss)],
                                               pool, work, env)
                        futures[future] = (command, loss, waits)
        for future in concurrent.futures.as_completed(futures):
            results[futures[future]].append(future.result())
    print(f"{'command':<11} {'loss':>5} {'waits':>6} {'runs':>4} {'right':>5} {'WRONG':>5} "
          f"{'failed':>6} {'hung':>4} {'median s':>9} {'max s':>8} {'sent/request':>13}")
    broken = False
    for command in commands:
        for loss in LOSSES:
            for waits in WAITS:
                rows = results[command, loss, waits]
                right = sum(1 for r in rows if r[0] == 0 and r[1])
                wrong = sum(1 for r in rows if r[0] == 0 and not r[1])
                hung = sum(1 for r in rows if r[0] is None)
                failed = len(rows) - right - wrong - hung
                broken |= wrong > 0 or hung > 0
                seconds = sorted(r[2] for r in rows)
                median = seconds[len(seconds) // 2]
                per_request = sum(r[4] for r in rows) / max(1, clean[command] * len(rows))
                print(f"{command:<11} {loss * 100:>4.0f}% {waits:>6} {len(rows):>4} {right:>5} "
                      f"{wrong:>5} {failed:>6} {hung:>4} {median:>9.2f} {seconds[-1]:>8.2f} "
                      f"{per_request:>13.3f}", flush=True)
    return 1 if broken else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="build directory (default: build)")
    parser.add_argument("--tool", help="the zevirez program (default: BUILD/src/zevirez)")
    parser.add_argument("--sim", help="the simulator (default: BUILD/sim/zevirez-sim)")
    parser.add_argument("--runs", type=int, default=20, help="seeds per command (default 20)")
    parser.add_argument("--first-seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=80, help="runs at a time (they mostly wait)")
    parser.add_argument("--commands", default=",".join(COMMANDS))
    parser.add_argument("--quick", action="store_true",
                        help="small images, 2 runs each; epcsdump with damage and copies only")
    parser.add_argument("--table", choices=["mixed", "duplicate", "late", "doubled-soon",
                                            "doubled-late", "doubled-half", "loss"], default="mixed",
                        help="the faults: all kinds with loss (default), doubled replies "
                             "only (2 %%, all with the copy 0-3 ms or 2 s later, or half), "
                             "late replies only, or lost replies only at 1, 5 and 20 %% with "
                             "fixed waits and quick resends")
    parser.add_argument("--timeout", type=float, default=3600, help="seconds one run may take")
    args = parser.parse_args()
    args.tool = args.tool or os.path.join(args.build, "src", "zevirez")
    args.sim = args.sim or os.path.join(args.build, "sim", "zevirez-sim")
    if args.quick and args.runs == 20:
        args.runs = 2
    commands = args.commands.split(",")
    if args.table == "loss":
        return loss_table(args, commands, addresses())

    full = {
        "mixed": ["--drop", "0.1", "--duplicate", "0.05", "--reorder", "0.05", "--corrupt", "0.01"],
        # Without loss nothing cancels a leftover copy.
        "duplicate": ["--duplicate", "0.02"],
        # Past the 2-second wait of most requests.
        "late": ["--late", "0.02", "--late-by", "2300"],
        # A bridge loop or a mirrored port: every reply twice, the copy right behind.
        "doubled-soon": ["--duplicate", "1", "--delay", "3"],
        # The copy comes when the run has long moved on.
        "doubled-late": ["--duplicate", "1", "--copy-after", "2000"],
        "doubled-half": ["--duplicate", "0.5"],
    }[args.table]
    # The whole 2 MiB is always read: lost replies would cost minutes here.
    quick_dump = ["--duplicate", "0.05", "--corrupt", "0.05"]
    pool = addresses()
    results = {c: [] for c in commands}
    clean = {}
    with tempfile.TemporaryDirectory(prefix="bad-links-") as top, \
            concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as runner:
        # What each command sends on a clean link: the measure of the others.
        for command in commands:
            work = os.path.join(top, f"{command}-clean")
            os.makedirs(work)
            clean[command] = one_run(args, command, 0, [], pool, work)[4]
        futures = {}
        for command in commands:
            faults = quick_dump if args.quick and command == "epcsdump" and args.table == "mixed" else full
            for seed in range(args.first_seed, args.first_seed + args.runs):
                work = os.path.join(top, f"{command}-{seed}")
                os.makedirs(work)
                futures[runner.submit(one_run, args, command, seed, faults, pool, work)] = (command, seed)
        for future in concurrent.futures.as_completed(futures):
            command, seed = futures[future]
            status, right, seconds, last, requests = future.result()
            results[command].append((seed, status, right, seconds, last, requests))
            if args.quick or os.environ.get("BAD_LINKS_VERBOSE"):
                print(f"{command} seed {seed}: status {status}, content "
                      f"{'right' if right else 'wrong'}, {seconds:.0f} s, "
                      f"{requests} requests, last line: {last}", flush=True)

    print(f"\nFaults: {' '.join(full)}" + (f" (epcsdump: {' '.join(quick_dump)})" if args.quick else ""))
    print(f"{'command':<11} {'runs':>4} {'exit 0, right':>14} {'exit 0, WRONG':>14} "
          f"{'non-zero':>9} {'hung':>5} {'median s':>9} {'max s':>8} {'sent/request':>13} "
          f"{'extra (max)':>12}  non-zero statuses")
    broken = False
    for command in commands:
        rows = sorted(results[command])
        ok = sum(1 for r in rows if r[1] == 0 and r[2])
        wrong = sum(1 for r in rows if r[1] == 0 and not r[2])
        hung = sum(1 for r in rows if r[1] is None)
        failed = [r for r in rows if r[1] not in (0, None)]
        broken |= wrong > 0 or hung > 0
        statuses = ", ".join(f"seed {r[0]}: {r[1]} ({r[4]})" for r in failed)
        # Requests per request of a run on a clean link, and the most one run
        # sent beyond that.
        per_request = sum(r[5] for r in rows) / max(1, clean[command] * len(rows))
        extra = max(r[5] - clean[command] for r in rows)
        seconds = sorted(r[3] for r in rows)
        print(f"{command:<11} {len(rows):>4} {ok:>14} {wrong:>14} {len(failed):>9} {hung:>5} "
              f"{seconds[len(seconds) // 2]:>9.2f} {seconds[-1]:>8.1f} {per_request:>13.3f} "
              f"{extra:>12}  {statuses}")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
