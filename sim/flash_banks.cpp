#include "flash_banks.h"

#include <zlib.h>

namespace sim {

uint32_t request_checksum(const uint8_t* request, size_t length)
{
    uLong crc = crc32(0L, request, 9);
    if (length >= 14) {
        const uint8_t zero = 0; // the field's last byte, zeroed while computing
        crc = crc32(crc, &zero, 1);
        crc = crc32(crc, request + 14, uInt(length - 14));
    }
    return uint32_t(crc);
}

} // namespace sim
