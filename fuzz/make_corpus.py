#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are small, valid (or nearly valid) inputs that lead the fuzzer into
every branch quickly; run again after changing them and commit the result.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def hex_line(rtype, address, data):
    body = bytes([len(data), address >> 8, address & 0xFF, rtype]) + bytes(data)
    checksum = (-sum(body)) & 0xFF
    return ":" + body.hex().upper() + "%02X" % checksum


def hex_text(lines, end="\n"):
    return (end.join(lines) + end).encode()


EOF_LINE = hex_line(1, 0, b"")
DATA = bytes(range(16))

# ---- Intel HEX ----
write("fuzz_hex", "small", hex_text([hex_line(0, 0x0000, DATA), hex_line(0, 0x0010, DATA[:5]), EOF_LINE]))
write("fuzz_hex", "segments_crlf", hex_text([
    hex_line(2, 0, b"\x10\x00"), hex_line(0, 0x8000, DATA),
    hex_line(4, 0, b"\x00\x07"), hex_line(0, 0x9000, DATA), EOF_LINE], "\r\n"))
write("fuzz_hex", "bank_edges", hex_text([
    hex_line(0, 0x0FF8, DATA), hex_line(4, 0, b"\x00\x07"), hex_line(0, 0xDFF8, DATA[:8]), EOF_LINE]))
write("fuzz_hex", "faults", hex_text([
    hex_line(0, 0, DATA)[:-2] + "00", "", hex_line(5, 0, b"\x00\x00\x00\x00"), EOF_LINE, EOF_LINE]))
write("fuzz_hex", "long_line", (":" + "0" * 900 + "\n" + EOF_LINE + "\n").encode())
# Lines that end where a 768-byte line buffer splits them, and just past it.
SHORT = hex_line(0, 0x0030, b"\x02\x33\x7A")
for width in (767, 768):
    write("fuzz_hex", "line_%d" % width, (SHORT.ljust(width) + "\n" + EOF_LINE + "\n").encode())
write("fuzz_hex", "nul_and_cr", SHORT.encode() + b"\0junk\n" + SHORT.encode() + b"\r" +
      EOF_LINE.encode() + b"\r" + hex_line(0, 0x0040, b"\x09\x08").encode() + b"\r\r\n")
write("fuzz_hex", "lower_case", hex_text([
    hex_line(0, 0x0050, bytes(range(0xC8, 0xD8))).lower() + " trailing",
    hex_line(4, 0, b"\x00\x01").lower(), hex_line(0, 0xFFF0, bytes(16)),
    EOF_LINE[:-2] + "FE"]))
# Every count from 0 up, 7 apart, one record after another.
counts, address = [], 0x0100
for count in range(0, 256, 7):
    counts.append(hex_line(0, address, bytes((7 * i + count) & 0xFF for i in range(count))))
    address += count
write("fuzz_hex", "many_counts", hex_text(counts + [
    hex_line(2, 0, b"\x10\x00"), hex_line(0, 0x0020, DATA), EOF_LINE], "\r\n"))
# A run of usual records, taken in bulk, with line ends of both kinds and
# other lines between.
usual = [hex_line(0, 0x0200 + 16 * i, bytes((5 * i + j) & 0xFF for j in range(16)))
         for i in range(70)]
usual[30] = usual[30].lower()
usual[66] = hex_line(3, 0x0000, DATA)
write("fuzz_hex", "usual_records", hex_text(usual[:40]) +
      hex_text(usual[40:] + [hex_line(0, 0xFFF0, DATA), EOF_LINE], "\r\n"))

# ---- Packages ----
def package(sections):
    body = b"".join(struct.pack("<I", len(data) if n is None else n) + tag + data
                    for tag, data, n in sections)
    head = b"ZRPW0001" + b"\0\0\0\0" + b"\0\0"
    whole = head + body
    # CRC-32 of bytes 0-6 and 11 onwards: the checksum field is read as zero.
    crc = zlib.crc32(whole[:7] + whole[11:]) & 0xFFFFFFFF
    return whole[:8] + struct.pack("<I", crc) + whole[12:]

firmware = hex_text([hex_line(0, 0, DATA), EOF_LINE])
write("fuzz_package", "micr", package([(b"micr", zlib.compress(firmware), None)]))
write("fuzz_package", "two_sections", package([
    (b"slav", zlib.compress(firmware, 1), None), (b"zzzz", zlib.compress(b"notes " * 50), None)]))
write("fuzz_package", "header_only", package([]))
write("fuzz_package", "length_past_end", package([(b"micr", zlib.compress(firmware), 0xFFFFFFFF)]))
write("fuzz_package", "many_zeros", package([(b"micr", zlib.compress(bytes(200000), 9), None)]))

# ---- HID report descriptors ----
vendor = bytes([0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,
                0x09, 0x02, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02,
                0x09, 0x03, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02,
                0xC0])
write("fuzz_hid_descriptor", "vendor", vendor)
write("fuzz_hid_descriptor", "report_ids", bytes([
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02,
    0x85, 0x02, 0xA4, 0x75, 0x08, 0x95, 0x20, 0x91, 0x02, 0xB4, 0xB1, 0x02,
    0xA1, 0x02, 0xC0, 0xC0]))
write("fuzz_hid_descriptor", "extended_usage_long_item", bytes([
    0x0B, 0x01, 0x00, 0x00, 0xFF, 0xA1, 0x01, 0xFE, 0x02, 0x10, 0xAA, 0xBB,
    0x77, 0xFF, 0xFF, 0x00, 0x00, 0x97, 0x02, 0x00, 0x00, 0x00, 0x81, 0x00, 0xC0]))

# ---- Replies ----
def event_datagram(data):
    return struct.pack("<H", len(data)) + data

TIME_OUT = struct.pack("<H", 0x1000)
WAIT_FAILS = struct.pack("<H", 0x2000)
RECEIVE_FAILS = struct.pack("<H", 0x3000)


def reply_seed(choice, address, field, events):
    return bytes([choice]) + struct.pack("<IH", address, field) + b"".join(events)


def block_checksum(block):
    return zlib.crc32(block[:9] + block[13:]) & 0xFFFFFFFF


def sealed(request):
    request = request[:10] + b"\0\0\0\0" + request[14:]
    return request[:10] + struct.pack("<I", block_checksum(request)) + request[14:]


write("fuzz_replies", "reboot", reply_seed(0, 0, 0, [TIME_OUT, event_datagram(b"ECUREPLYRB")]))
fl = sealed(b"ECUCOMMSFL" + b"\0" * 4 + bytes([3, 0xFC]))
write("fuzz_replies", "flash_burn", reply_seed(1, 0, 3, [
    event_datagram(b"ECUREPLYFL" + fl[10:16])]))
mw = sealed(b"ECUCOMMSMW" + b"\0" * 4 + struct.pack("<IH", 0x400, 16) + b"\x5A" * 16)
write("fuzz_replies", "mem_write", reply_seed(2, 0x400, 16, [
    WAIT_FAILS, event_datagram(b"ECUREPLYMW" + mw[10:20] + struct.pack("<H", 1))]))
mr_reply = b"ECUREPLYMR" + struct.pack("<IHH", 0x8000, 1024, 1) + b"\0" * 4 + bytes(1024)
write("fuzz_replies", "mem_read", reply_seed(3, 0x8000, 1024, [
    RECEIVE_FAILS, event_datagram(b"ECUREPLYMR" + struct.pack("<IHH", 0x8000, 1024, 2)),
    event_datagram(mr_reply)]))
write("fuzz_replies", "epcs_erase", reply_seed(4, 0x10000, 0, [
    event_datagram(b"ECUREPLYEPER" + struct.pack("<IHH", 0x10000, 0x55AA, 1))]))
write("fuzz_replies", "epcs_write", reply_seed(5, 0x8000, 0x8000, [
    event_datagram(b"ECUREPLYEPWD" + struct.pack("<IHHH", 0x8000, 0x8000, 0, 1))]))


def eprd(address, fill):
    return event_datagram(b"ECUREPLYEPRD" + struct.pack("<IHH", address, 1024, 1) + bytes([fill]) * 1024)

write("fuzz_replies", "epcs_read_agreeing", reply_seed(6, 0, 1, [
    eprd(0, 1), eprd(1024, 2), eprd(0, 1), eprd(1024, 2)]))
write("fuzz_replies", "epcs_read_disagreeing", reply_seed(6, 0x2000, 0, [
    eprd(0x2000, 1), eprd(0x2400, 0), eprd(0x2000, 3), eprd(0x2400, 0), eprd(0x2000, 3)]))
write("fuzz_replies", "bootloader_start", reply_seed(7, 0, 0, [
    event_datagram(b"ECUREPLY\0U!AMBOOTLOADER"), event_datagram(b"ECUREPLYU!AMBOOTLOADER and more")]))
