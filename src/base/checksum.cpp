#include "base/checksum.h"

#include <zlib.h>

#include "base/checksum_clmul.h"

uint32_t crc32_detail::feed_portable(uint32_t c, const uint8_t* p, size_t n)
{
    // zlib complements the register on the way in and out.
    return ~uint32_t(crc32_z(~c, p, n));
}

namespace {

// Raw register update: no initial or final complement. Carry-less
// multiplication where the processor has it and the input is long enough
// for its fold, zlib otherwise.
uint32_t feed(uint32_t c, const uint8_t* p, size_t n)
{
#ifdef ZEVIREZ_CRC32_CLMUL
    static const bool clmul = crc32_detail::clmul_supported();
    if (n >= crc32_detail::kClmulMinBytes && clmul)
        return crc32_detail::feed_clmul(c, p, n);
#endif
    return crc32_detail::feed_portable(c, p, n);
}

} // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t length)
{
    return ~feed(~crc, data, length);
}

uint32_t block_checksum(const uint8_t* block, uint32_t length, uint32_t field_offset,
                        uint32_t width)
{
    const uint64_t skip_start = field_offset >= 2 ? field_offset - 1 : 0;
    uint32_t c = feed(0xFFFFFFFFu, block, skip_start);
    const uint64_t resume = skip_start + width;
    if (uint64_t(length) >= resume + 1)
        c = feed(c, block + resume, length - resume);
    return ~c;
}
