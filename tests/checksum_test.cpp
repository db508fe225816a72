#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "cli/checksum.h"

namespace {

uint32_t of_text(const std::string& s, uint32_t length, uint32_t offset, uint32_t width)
{
    return block_checksum(reinterpret_cast<const uint8_t*>(s.data()), length, offset, width);
}

struct Vector {
    std::string text;
    uint32_t length, offset, width, expected;
};

TEST(BlockChecksum, KnownVectors)
{
    const Vector vectors[] = {
        {"abc", 3, 0, 0, 0x352441C2},
        {"0123456789ABCDEF", 16, 10, 4, 0x97E13746},
        {"0123456789ABCDEF", 16, 8, 4, 0x1AED7F64},
        // Shorter than offset + width: only bytes 0 .. offset-2 are covered.
        {"0123456789A", 11, 8, 4, uint32_t(crc32(0, reinterpret_cast<const Bytef*>("0123456"), 7))},
    };
    for (const Vector& v : vectors)
        EXPECT_EQ(of_text(v.text, v.length, v.offset, v.width), v.expected) << v.text;
}

TEST(BlockChecksum, OffsetsZeroAndOneSkipTheFirstWidthBytes)
{
    const std::string s = "0123456789ABCDEF";
    const uint32_t tail = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(s.data() + 4), 12));
    EXPECT_EQ(of_text(s, 16, 0, 4), tail);
    EXPECT_EQ(of_text(s, 16, 1, 4), tail);
}

TEST(BlockChecksum, FlashRequestForBank3)
{
    uint8_t request[16] = {'E', 'C', 'U', 'C', 'O', 'M', 'M', 'S', 'F', 'L', 0, 0, 0, 0, 0x03, 0xFC};
    EXPECT_EQ(block_checksum(request, 16, 10, 4), 0x1CD089EBu);
}

// The fast path must equal zlib's CRC-32 over the covered bytes for every
// length and window position, including the byte-wise tails.
TEST(BlockChecksum, AgreesWithZlibOverRandomBlocks)
{
    std::mt19937 rng(7);
    std::vector<uint8_t> block(3000);
    for (auto& b : block)
        b = uint8_t(rng());
    for (uint32_t length : {16u, 17u, 23u, 1044u, 3000u}) {
        for (uint32_t offset : {2u, 8u, 10u, 13u}) {
            std::vector<uint8_t> covered(block.begin(), block.begin() + offset - 1);
            covered.insert(covered.end(), block.begin() + offset + 3, block.begin() + length);
            uint32_t expected = uint32_t(crc32(0, covered.data(), uInt(covered.size())));
            EXPECT_EQ(block_checksum(block.data(), length, offset, 4), expected)
                << length << " " << offset;
        }
    }
}

} // namespace
