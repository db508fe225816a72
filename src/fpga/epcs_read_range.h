#pragma once

#include <cstdint>

// Reads the whole blocks of [address, address + length) into `out` as image
// files hold them (every byte bit-reversed), printing one progress line per
// block. A read reply carries no checksum, so each block is read a second
// time once the whole range has been read, and kept only when two reads in a
// row agree. False when a read fails, a reply is not exactly one block long,
// or a block keeps reading differently.
bool epcs_read_range(uint32_t address, int32_t length, uint8_t* out);

// Reads the whole blocks of [address, address + length) into `out`, as
// image files hold them, to be compared with `expected` (the same form): a
// block that differs is read again until two reads agree, so that a damaged
// reply is not taken for the flash. No line printed but the exchange's own.
// False when a read fails, a reply is not one block long, or a block keeps
// reading differently.
bool epcs_read_against(uint32_t address, int32_t length, const uint8_t* expected, uint8_t* out);
