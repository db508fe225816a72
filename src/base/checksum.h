#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32 (reflected, polynomial 0xEDB88320) of a block with a window of
// `width` bytes left out. The window starts one byte before `field_offset`
// (at 0 when the offset is 0 or 1); packages and requests depend on exactly
// this window.
uint32_t block_checksum(const uint8_t* block, uint32_t length, uint32_t field_offset,
                        uint32_t width);

// Plain CRC-32 continued over more bytes (start with crc = 0).
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t length);
