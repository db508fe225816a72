#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Fixed geometry of the FPGA's serial configuration flash; never queried.
constexpr int32_t kEpcsSize = 2 * 1024 * 1024;
constexpr int32_t kEpcsSectorSize = 64 * 1024;
// Unit of staging and of one write request.
constexpr int32_t kEpcsSliceSize = kEpcsSectorSize < 32768 ? kEpcsSectorSize : 32768;
// Unit of one read request.
constexpr int32_t kEpcsBlockSize = 1024;

// Image files hold every flash byte with its bit order reversed; the same
// transform goes both ways.
constexpr uint8_t bit_reverse(uint8_t byte)
{
    // Swaps of nibbles, pairs and bits: no branch to mispredict on every bit.
    unsigned b = byte;
    b = (b & 0xF0u) >> 4 | (b & 0x0Fu) << 4;
    b = (b & 0xCCu) >> 2 | (b & 0x33u) << 2;
    b = (b & 0xAAu) >> 1 | (b & 0x55u) << 1;
    return uint8_t(b);
}

// bit_reverse of every byte of a buffer.
void bit_reverse_bytes(uint8_t* bytes, size_t count);

// One exchange each, up to five attempts; false after "Timed out or something\n".
// Network link only: without a socket every attempt fails with the platform's
// bad-descriptor code.
bool epcs_erase(uint32_t address);
// Whether the link carries the flash commands (a network link); a refusal
// line when not.
bool epcs_link_fits();
// Programs `length` bytes, staged beforehand at staging address 0, at `address`.
bool epcs_write(uint32_t address, uint16_t length);
// Reads one block; the accepted reply stands in the receive buffer and
// `length` is its datagram length (its header is tested, its length is not).
bool epcs_read(uint32_t address, int* length);

// Reads the whole blocks of [address, address + length) into `out` as image
// files hold them (every byte bit-reversed), printing one progress line per
// block. A read reply carries no checksum, so each block is read a second
// time once the whole range has been read, and kept only when two reads in a
// row agree. False when a read fails, a reply is not exactly one block long,
// or a block keeps reading differently.
bool epcs_read_range(uint32_t address, int32_t length, uint8_t* out);
