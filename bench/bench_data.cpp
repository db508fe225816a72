/*
 * Builds the benchmarks' repeatable inputs. `firmware_bytes` fills a buffer from a seeded xorshift
 * generator, mostly by repeating words from a 64-word vocabulary. `intel_hex_text` turns an image
 * into Intel HEX text through `put_record`, which formats one record along with its checksum byte.
 */
#include "bench_data.h"

#include <array>
#include <cstdio>

namespace bench {

namespace {

// A 32-bit xorshift generator. A state of zero stays zero forever, which is why callers seed it
// with an odd value.
struct XorShift {
    uint32_t state;
    uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

// Appends one record: a colon, then count, big-endian address, type and data as uppercase hex
// digit pairs, then a checksum and CR LF.
void put_record(std::string& text, uint8_t type, uint16_t address, const uint8_t* data,
                size_t count)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    unsigned sum = 0;
    auto put_byte = [&](uint8_t byte) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
        sum += byte;
    };
    text += ':';
    put_byte(uint8_t(count));
    put_byte(uint8_t(address >> 8));
    put_byte(uint8_t(address));
    put_byte(type);
    for (size_t i = 0; i < count; ++i)
        put_byte(data[i]);
    // The checksum is the two's complement of the byte sum, so all bytes of the record add up to 0
    // mod 256. For example, the end-of-file record sums to 1, its checksum is 0xFF, and the line
    // is ":00000001FF".
    put_byte(uint8_t(0u - sum));
    text += "\r\n";
}

} // namespace

std::vector<uint8_t> firmware_bytes(size_t size, uint32_t seed)
{
    // OR-ing in 1 keeps the state nonzero even for seed 0.
    XorShift random{seed | 1};
    std::array<uint32_t, 64> vocabulary{};
    for (uint32_t& word : vocabulary)
        word = random.next();
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i += 4) {
        const uint32_t pick = random.next();
        // One pick in four (pick % 4 == 0) draws a fresh noise word; the others index the
        // vocabulary with bits 8 and up of the pick.
        const uint32_t word = pick % 4 == 0 ? random.next() : vocabulary[(pick >> 8) % 64];
        // Words go in little-endian order, and a final word is cut short when size is not a
        // multiple of 4.
        for (size_t k = 0; k < 4 && i + k < size; ++k)
            bytes[i + k] = uint8_t(word >> (8 * k));
    }
    return bytes;
}

std::string intel_hex_text(const std::vector<uint8_t>& image)
{
    std::string text;
    // A full data record is 1 + 2 + 4 + 2 + 32 + 2 + 2 = 45 characters: the 64 leaves room for the
    // segment and end records.
    text.reserve(image.size() / 16 * 45 + 64);
    for (size_t offset = 0; offset < image.size(); offset += 16) {
        if (offset % 0x10000 == 0) {
            const uint16_t segment = uint16_t((offset >> 16) << 12);
            const uint8_t value[2] = {uint8_t(segment >> 8), uint8_t(segment)};
            put_record(text, 0x02, 0, value, 2);
        }
        // The last record holds whatever remains when the image size is not a multiple of 16.
        const size_t count = image.size() - offset < 16 ? image.size() - offset : 16;
        put_record(text, 0x00, uint16_t(offset), image.data() + offset, count);
    }
    put_record(text, 0x01, 0, nullptr, 0);
    return text;
}

} // namespace bench
