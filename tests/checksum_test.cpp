#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "cli/checksum.h"
#include "test_bytes.h"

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

// Every short length, then requests and whole images.
std::vector<size_t> lengths_across_boundaries()
{
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; ++n)
        lengths.push_back(n);
    for (size_t n : {1023, 1024, 1025, 4096 + 7, 2 * 1024 * 1024 + 3})
        lengths.push_back(n);
    return lengths;
}

uint32_t zlib_crc(uint32_t crc, const uint8_t* p, size_t n)
{
    return uint32_t(crc32(crc, p, uInt(n)));
}

// The block checksum equals zlib's CRC-32 over the covered bytes for every
// length and window.
TEST(BlockChecksum, AgreesWithZlibOverRandomBlocks)
{
    const std::vector<size_t> lengths = lengths_across_boundaries();
    const std::vector<uint8_t> bytes = testing_support::random_bytes(lengths.back() + 3, 7);
    for (size_t start : {0, 3}) {
        const uint8_t* block = bytes.data() + start;
        for (uint32_t offset : {0u, 1u, 2u, 8u, 10u, 13u, 64u, 65u, 200u}) {
            const uint32_t skip_start = offset >= 2 ? offset - 1 : 0;
            for (uint32_t width : {0u, 4u, 8u}) {
                const uint32_t resume = skip_start + width;
                for (size_t length : lengths) {
                    if (length < skip_start)
                        continue;
                    uint32_t expected = zlib_crc(0, block, skip_start);
                    if (length > resume)
                        expected = zlib_crc(expected, block + resume, length - resume);
                    ASSERT_EQ(block_checksum(block, uint32_t(length), offset, width), expected)
                        << "length " << length << " offset " << offset << " width " << width
                        << " from " << start;
                }
            }
        }
    }
}

} // namespace
