#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "base/checksum.h"
#include "base/checksum_clmul.h"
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

// Every length to 300 crosses each boundary of the CRC-32 paths: the tables'
// 16-byte steps and byte-wise tail, the carry-less path's threshold, its
// 64-byte and 16-byte folds and its tail. Then requests and whole images.
std::vector<size_t> lengths_across_boundaries()
{
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; ++n)
        lengths.push_back(n);
    for (size_t n : {1023, 1024, 1025, 4096 + 7, 2 * 1024 * 1024 + 3})
        lengths.push_back(n);
    return lengths;
}

constexpr size_t kStarts = 16;

uint32_t zlib_crc(uint32_t crc, const uint8_t* p, size_t n)
{
    return uint32_t(crc32(crc, p, uInt(n)));
}

// Each register update equals zlib's CRC-32 at every length, at every start
// modulo 16 and from any register value: the one the public functions pick,
// the tables, and carry-less multiplication where the processor has it.
TEST(Crc32, EveryPathAgreesWithZlib)
{
    namespace d = crc32_detail;
    const std::vector<size_t> lengths = lengths_across_boundaries();
    const std::vector<uint8_t> bytes = testing_support::random_bytes(lengths.back() + kStarts, 11);
#ifdef ZEVIREZ_CRC32_CLMUL
    const bool clmul = d::clmul_supported();
    // The tool asks CPUID itself; the compiler's check must agree.
    __builtin_cpu_init();
    EXPECT_EQ(clmul, __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"));
#endif
    std::mt19937 rng(5);
    for (size_t n : lengths) {
        for (size_t start = 0; start < kStarts; ++start) {
            const uint8_t* p = bytes.data() + start;
            const uint32_t crc = start == 0 ? 0 : uint32_t(rng());
            const uint32_t expected = zlib_crc(crc, p, n);
            ASSERT_EQ(crc32_update(crc, p, n), expected) << n << " bytes from " << start;
            ASSERT_EQ(~d::feed_portable(~crc, p, n), expected) << n << " bytes from " << start;
#ifdef ZEVIREZ_CRC32_CLMUL
            if (clmul && n >= d::kClmulMinBytes) {
                ASSERT_EQ(~d::feed_clmul(~crc, p, n), expected) << n << " bytes from " << start;
            }
#endif
        }
    }
#ifdef ZEVIREZ_CRC32_CLMUL
    if (!clmul)
        GTEST_SKIP() << "no PCLMULQDQ and SSE4.1 here: the carry-less path was not checked";
#endif
}

// The block checksum equals zlib's CRC-32 over the covered bytes for every
// length and window, including windows with 63 and 64 bytes before them
// (either side of the carry-less path's threshold) and more.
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
