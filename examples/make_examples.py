#!/usr/bin/env python3
"""Writes the sample inputs of examples/: two firmwares, two packages, an FPGA image.

    python3 examples/make_examples.py [--out DIR] [--pack PATH/TO/zevirez-pack]

Everything comes from a fixed seed, so the same files come out every time.
The packages need zevirez-pack (built by `cmake --build build --target
zevirez-pack`); by default it is looked for in build/packer/.
"""

import argparse
import os
import struct
import subprocess
import sys

MASK64 = (1 << 64) - 1


class Dice:
    """xorshift64*: small, and the same on every Python."""

    def __init__(self, seed):
        self.state = seed & MASK64 or 1

    def next(self):
        x = self.state
        x ^= x >> 12
        x ^= (x << 25) & MASK64
        x ^= x >> 27
        self.state = x
        return (x * 0x2545F4914F6CDD1D) & MASK64

    def below(self, n):
        return self.next() % n

    def bytes(self, n):
        return bytes(self.next() & 0xFF for _ in range(n))


# --- firmware ---------------------------------------------------------------

def words(*values):
    return b"".join(struct.pack("<I", v & 0xFFFFFFFF) for v in values)


def thumb_code(dice, size, base):
    """Plausible-looking Thumb code: pushes, loads, branches, literal pools."""
    out = bytearray()
    while len(out) < size - 8:
        kind = dice.below(10)
        if kind == 0:
            out += struct.pack("<H", 0xB500 | dice.below(256))  # push {..., lr}
        elif kind == 1:
            out += struct.pack("<H", 0xBD00 | dice.below(256))  # pop {..., pc}
        elif kind == 2:  # bl to somewhere in the image
            offset = dice.below(0x4000)
            out += struct.pack("<HH", 0xF000 | (offset >> 11), 0xF800 | (offset & 0x7FF))
        elif kind == 3 and len(out) % 4 == 0:  # literal pool entry
            out += words(base + dice.below(0x30000) | 1)
        else:
            out += struct.pack("<H", dice.below(0x10000))
    out += b"\x70\x47" * ((size - len(out)) // 2)  # bx lr padding
    return bytes(out[:size])


def vector_table(dice, stack_top, handlers_at, irq_count):
    handlers = [handlers_at + 0x10 * i + 1 for i in range(16 + irq_count)]  # Thumb bit set
    table = [stack_top] + handlers[1:16] + handlers[16:]
    table[5] = 0           # boot vector checksum: the tool fills it in
    for reserved in (7, 8, 9, 10, 13):
        table[reserved] = 0
    return words(*table)


def main_firmware(dice):
    """The main processor: vectors and start-up in bank 0, code in banks 8-9,
    constant tables in bank 12, a calibration block in bank 22."""
    vectors = vector_table(dice, 0x10008000, 0x00008000, 32)
    startup = thumb_code(dice, 0x500, 0x0000)
    info = b"VX1 main firmware 2.4.1 (sample)\0".ljust(64, b"\0")
    strings = b"".join(s.encode() + b"\0" for s in (
        "engine speed", "throttle position", "coolant temperature", "lambda bank 1",
        "injector dead time", "ignition advance", "boost target", "knock retard",
        "Sensor fault %d", "Limp mode engaged", "Calibration checksum OK"))
    tables = bytes(dice.below(200) + 20 for _ in range(0x1400))
    calibration = struct.pack("<4sHHI", b"CAL1", 2, 4, 0x20240611) + dice.bytes(0x3F0)
    return [
        (0x00000, vectors + info + startup),
        (0x08000, thumb_code(dice, 0x7A00, 0x8000)),   # most of bank 8
        (0x10000, thumb_code(dice, 0x4C20, 0x10000)),  # bank 9, beyond the first 64 KiB
        (0x28000, strings.ljust(0x200, b"\0") + tables),
        (0x78000, calibration),
    ]


def slave_firmware(dice):
    """The slave processor: vectors in bank 0, code in banks 1 and 8, settings in bank 23."""
    vectors = vector_table(dice, 0x10002000, 0x00001000, 8)
    info = b"VX1 slave firmware 1.3.0 (sample)\0".ljust(64, b"\0")
    return [
        (0x00000, vectors + info + thumb_code(dice, 0x180, 0x0000)),
        (0x01000, thumb_code(dice, 0xC40, 0x1000)),
        (0x08000, thumb_code(dice, 0x2A00, 0x8000)),
        (0x79000, struct.pack("<4sHH", b"SLV1", 1, 0) + dice.bytes(0xF8)),
    ]


def hex_record(kind, address, data):
    body = bytes([len(data), address >> 8 & 0xFF, address & 0xFF, kind]) + data
    return ":" + body.hex().upper() + "%02X" % (-sum(body) & 0xFF)


def intel_hex(blocks, per_record=16):
    """Data records that never cross a 64 KiB boundary, an extended segment
    address record (type 02) before each 64 KiB region, the end record."""
    lines, region = [], None
    for start, data in blocks:
        at = 0
        while at < len(data):
            address = start + at
            if address >> 16 != region:
                region = address >> 16
                lines.append(hex_record(0x02, 0, struct.pack(">H", region << 12)))
            room = 0x10000 - (address & 0xFFFF)
            chunk = data[at:at + min(per_record, room)]
            lines.append(hex_record(0x00, address & 0xFFFF, chunk))
            at += len(chunk)
    lines.append(hex_record(0x01, 0, b""))
    return ("\n".join(lines) + "\n").encode()


# --- FPGA image -------------------------------------------------------------

def fpga_image(dice, size):
    """Raw configuration data: a padded preamble, then frames in which most
    bytes are zero or repeat, as in real bitstreams, and an 0xFF tail."""
    out = bytearray(b"\xFF" * 32)
    out += b"\x6A\x00\x00\x00\xAA\x99\x55\x66"  # a sync word, as bitstreams start
    while len(out) < size - 1024:
        frame = bytearray()
        while len(frame) < 1024:
            kind = dice.below(8)
            run = 1 + dice.below(24)
            if kind < 3:
                frame += b"\x00" * run
            elif kind < 5:
                frame += bytes([dice.below(256)]) * run
            else:
                frame += dice.bytes(run)
        out += frame[:1024]
    out += b"\xFF" * (size - len(out))
    return bytes(out[:size])


# --- files ------------------------------------------------------------------

def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    print("wrote %s (%d bytes)" % (path, len(data)))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=here, help="directory for the files (default: examples/)")
    parser.add_argument("--pack", default=os.path.join(here, "..", "build", "packer", "zevirez-pack"),
                        help="the zevirez-pack program")
    args = parser.parse_args()
    if not os.access(args.pack, os.X_OK):
        sys.exit("make_examples.py: no zevirez-pack at %s; build it first "
                 "(cmake --build build --target zevirez-pack) or give --pack" % args.pack)
    os.makedirs(args.out, exist_ok=True)
    out = lambda name: os.path.join(args.out, name)

    main_hex = intel_hex(main_firmware(Dice(0x5EED0001)))
    slave_hex = intel_hex(slave_firmware(Dice(0x5EED0002)))
    write(out("vx1-main.hex"), main_hex)
    write(out("vx1-slave.hex"), slave_hex)
    write(out("vx1-fpga.rpd"), fpga_image(Dice(0x5EED0003), 350 * 1024))

    packages = [
        ("vx1-main.zrp", ["micr=" + out("vx1-main.hex")]),
        ("vx1-release.zrp", ["micr=" + out("vx1-main.hex"), "slav=" + out("vx1-slave.hex")]),
    ]
    for name, sections in packages:
        subprocess.run([args.pack, out(name)] + sections, check=True, stdout=subprocess.DEVNULL)
        print("wrote %s (%d bytes)" % (out(name), os.path.getsize(out(name))))


if __name__ == "__main__":
    main()
