/*
 * Computes zlib CRC-32 over whole buffers, or over a block with one field left out.
 */
#include "cli/checksum.h"

#include <zlib.h>

namespace {

// zlib takes at most a uInt at a time.
uint32_t feed(uint32_t crc, const uint8_t* data, uint64_t length)
{
    while (length > 0) {
        // Pieces are at most 1 GiB, so a 3 GiB length takes three crc32 calls.
        const uInt chunk = length > 0x40000000u ? 0x40000000u : uInt(length);
        crc = uint32_t(crc32(crc, data, chunk));
        data += chunk;
        length -= chunk;
    }
    return crc;
}

} // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t length)
{
    return feed(crc, data, length);
}

uint32_t block_checksum(const uint8_t* block, uint32_t length, uint32_t field_offset,
                        uint32_t width)
{
    // Hashes the bytes before the field, then those after it. With field_offset 5 and width 4,
    // bytes 0 to 3 are hashed, 4 to 7 are skipped, and hashing resumes at byte 8 only when length
    // exceeds 8. An offset of 0 or 1 skips from byte 0.
    const uint64_t skip_start = field_offset >= 2 ? field_offset - 1 : 0;
    uint32_t crc = feed(0, block, skip_start);
    const uint64_t resume = skip_start + width;
    if (uint64_t(length) >= resume + 1)
        crc = feed(crc, block + resume, length - resume);
    return crc;
}
