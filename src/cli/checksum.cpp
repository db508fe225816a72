#include "cli/checksum.h"

#include <array>

#include "cli/checksum_clmul.h"

namespace {

// Slicing-by-16: sixteen bytes per step through sixteen tables, so that the
// chain through the register is short next to the table loads, which run
// side by side. table[0] is the classic byte-wise CRC-32 table.
constexpr int kSlices = 16;

constexpr std::array<std::array<uint32_t, 256>, kSlices> make_tables()
{
    std::array<std::array<uint32_t, 256>, kSlices> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (size_t s = 1; s < kSlices; ++s)
            t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    return t;
}

constexpr auto kTables = make_tables();
static_assert(kTables[0][1] == 0x77073096u && kTables[0][255] == 0x2D02EF8Du);

uint32_t load_le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The four bytes of `word`, first byte first, through four consecutive tables
// ending at `last`.
uint32_t slice4(uint32_t word, size_t last)
{
    return kTables[last][word & 0xFF] ^ kTables[last - 1][(word >> 8) & 0xFF] ^
           kTables[last - 2][(word >> 16) & 0xFF] ^ kTables[last - 3][word >> 24];
}

} // namespace

uint32_t crc32_detail::feed_portable(uint32_t c, const uint8_t* p, size_t n)
{
    while (n >= kSlices) {
        // The twelve lookups that do not depend on the register come first,
        // off the chain from one step to the next.
        const uint32_t rest = slice4(load_le32(p + 4), 11) ^ slice4(load_le32(p + 8), 7) ^
                              slice4(load_le32(p + 12), 3);
        c = slice4(c ^ load_le32(p), 15) ^ rest;
        p += kSlices;
        n -= kSlices;
    }
    while (n--)
        c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFF];
    return c;
}

namespace {

// Raw register update: no initial or final complement. Carry-less
// multiplication where the processor has it and the input is long enough
// for its fold (at 64 bytes it already takes three quarters of the tables'
// time), tables otherwise.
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
