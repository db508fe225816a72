#!/usr/bin/env python3
"""Builds full_main_python.zrp, a package made without the project's code.

The firmware fills the whole 0x7E000-byte main flash with byte(a) =
((a >> 8) ^ (a >> 16) * 0x35) & 0xFF, written as Intel HEX with 255-byte
records that never cross a 64 KiB boundary, a type 02 record before each new
64 KiB region and CRLF line ends. The package holds it as one "micr" section.
Run once; the result is committed next to this script.
"""
import struct
import sys
import zlib

FLASH_SIZE = 0x7E000


def byte_at(address):
    return ((address >> 8) ^ (address >> 16) * 0x35) & 0xFF


def record(kind, address, data):
    body = bytes([len(data), address >> 8, address & 0xFF, kind]) + data
    checksum = (-sum(body)) & 0xFF
    return ":" + (body + bytes([checksum])).hex().upper() + "\r\n"


def firmware_hex():
    lines = []
    region = 0
    address = 0
    while address < FLASH_SIZE:
        if address >> 16 != region:
            region = address >> 16
            lines.append(record(0x02, 0, struct.pack(">H", region << 12)))
        count = min(255, FLASH_SIZE - address, 0x10000 - (address & 0xFFFF))
        data = bytes(byte_at(a) for a in range(address, address + count))
        lines.append(record(0x00, address & 0xFFFF, data))
        address += count
    lines.append(record(0x01, 0, b""))
    return "".join(lines).encode("ascii")


def package(sections):
    body = b"".join(struct.pack("<I", len(data)) + tag + data for tag, data in sections)
    header = b"ZRPW0001" + b"\0\0\0\0" + b"\0\0"
    # The checksum covers bytes 0-6, one zero byte (byte 11) and bytes 12 on.
    checksum = zlib.crc32(header[:7] + b"\0" + header[12:] + body)
    return header[:8] + struct.pack("<I", checksum) + header[12:] + body


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "full_main_python.zrp"
    with open(out, "wb") as f:
        f.write(package([(b"micr", zlib.compress(firmware_hex()))]))


if __name__ == "__main__":
    main()
