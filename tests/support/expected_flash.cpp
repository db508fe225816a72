/*
 * Works out the flash contents the tests expect after programming, from the inputs alone.
 * bank_holding maps an address to its erase bank. flash_after_programming parses Intel HEX text
 * into a zero-filled image and copies each bank a data record starts in, whole, over the earlier
 * contents; it calls bank_holding both to collect those banks and to size the copies.
 * epcs_after_flashing lays a bit-reversed, zero-padded image over freshly erased 64 KiB sectors of
 * the configuration flash.
 */
#include "expected_flash.h"

#include <algorithm>
#include <stdexcept>

namespace testing_support {

// The layout is 4 KiB banks below 0x8000, 32 KiB banks from 0x8000 up to 0x78000, and 4 KiB banks
// above that. For example, 0x10010 gives {0x10000, 0x8000} and 0x79100 gives {0x79000, 0x1000}.
FlashBank bank_holding(uint32_t address)
{
    if (address < 0x8000)
        return {address & ~0xFFFu, 0x1000};
    if (address < 0x78000)
        return {0x8000 + (address - 0x8000) / 0x8000 * 0x8000, 0x8000};
    return {address & ~0xFFFu, 0x1000};
}

namespace {

// A little-endian 32-bit word at byte offset `at`.
uint32_t word(const std::vector<uint8_t>& bytes, size_t at)
{
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

} // namespace

// Bit i moves to bit 7−i; for example, 0x01 becomes 0x80 and 0x0F becomes 0xF0.
uint8_t reverse_bits(uint8_t byte)
{
    uint8_t out = 0;
    for (int i = 0; i < 8; ++i)
        if (byte & (1 << i))
            out |= uint8_t(0x80 >> i);
    return out;
}

std::vector<uint8_t> flash_after_programming(const std::string& hex_text,
                                             std::vector<uint8_t> before)
{
    std::vector<uint8_t> image(kMainFlashBytes, 0);
    std::vector<uint32_t> bank_starts;
    uint32_t segment = 0;
    size_t at = 0;
    while (at < hex_text.size()) {
        size_t end = hex_text.find('\n', at);
        if (end == std::string::npos)
            end = hex_text.size();
        std::string line = hex_text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        std::vector<uint8_t> fields;
        // Reads every pair of hex digits after the colon, the checksum included; the checksum is
        // not verified.
        for (size_t i = 1; i + 1 < line.size(); i += 2)
            fields.push_back(uint8_t(std::stoul(line.substr(i, 2), nullptr, 16)));
        const uint8_t count = fields.at(0);
        const uint32_t address = uint32_t(fields.at(1)) << 8 | fields.at(2);
        const uint8_t type = fields.at(3);
        if (type == 2)
            segment = (uint32_t(fields.at(4)) << 8 | fields.at(5)) * 16;
        if (type != 0)
            continue;
        const uint32_t place = segment + address;
        for (uint8_t i = 0; i < count; ++i)
            image.at(place + i) = fields.at(4 + i);
        // Only the bank holding a record's first byte is noted; a record that runs on into the
        // next bank does not add that bank.
        const uint32_t start = bank_holding(place).start;
        if (std::find(bank_starts.begin(), bank_starts.end(), start) == bank_starts.end())
            bank_starts.push_back(start);
    }
    // When bank 0 is rewritten, word 5 is set so that the eight words 0 to 7 sum to zero modulo
    // 2^32.
    if (std::find(bank_starts.begin(), bank_starts.end(), 0u) != bank_starts.end()) {
        uint32_t sum = 0;
        for (size_t w = 0; w < 8; ++w)
            if (w != 5)
                sum += word(image, w * 4);
        const uint32_t fix = 0u - sum;
        for (int k = 0; k < 4; ++k)
            image[20 + size_t(k)] = uint8_t(fix >> (8 * k));
    }
    for (uint32_t start : bank_starts) {
        const FlashBank bank = bank_holding(start);
        // Copies whole banks, so `before` must be at least as long as the highest noted bank's
        // end.
        std::copy_n(image.begin() + bank.start, bank.size, before.begin() + bank.start);
    }
    return before;
}

std::vector<uint8_t> epcs_after_flashing(const std::vector<uint8_t>& image,
                                         std::vector<uint8_t> before)
{
    const size_t slice = 32 * 1024, sector = 64 * 1024;
    // Rounds up to whole 32 KiB slices, e.g. 70000 gives 98304.
    const size_t written = (image.size() + slice - 1) / slice * slice;
    if (written > before.size())
        throw std::invalid_argument("image larger than the flash");
    // Erases whole 64 KiB sectors from 0 until past `written`: for 98304 these are the sectors at
    // 0 and 65536, up to 131072.
    for (size_t s = 0; s < written; s += sector)
        std::fill_n(before.begin() + s, sector, uint8_t(0xFF));
    for (size_t i = 0; i < written; ++i)
        before[i] = i < image.size() ? reverse_bits(image[i]) : 0;
    return before;
}

} // namespace testing_support
