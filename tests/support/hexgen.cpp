/*
 * Builds Intel HEX text for test inputs. hex_line formats one record with its checksum.
 * make_intel_hex cuts blocks into records according to HexOptions and writes an extended address
 * record whenever the 64 KiB region changes. write_intel_hex stores that text in a file, and
 * image_of gives the zero-filled main flash the same blocks describe.
 */
#include "hexgen.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "expected_flash.h"
#include "process.h"

namespace testing_support {

std::string hex_line(uint8_t type, uint16_t address, const std::vector<uint8_t>& data)
{
    if (data.size() > 255)
        throw std::invalid_argument("a record holds at most 255 data bytes");
    std::string line = ":";
    char field[3];
    unsigned sum = 0;
    // Each byte is written as two uppercase hex digits and added to the running checksum.
    auto put = [&](uint8_t byte) {
        std::snprintf(field, sizeof field, "%02X", byte);
        line += field;
        sum += byte;
    };
    put(uint8_t(data.size()));
    put(uint8_t(address >> 8));
    put(uint8_t(address));
    put(type);
    for (uint8_t byte : data)
        put(byte);
    // The negated low byte of the sum makes all record bytes add to 0 modulo 256; for example, the
    // end record 00 00 00 01 gets FF, giving ":00000001FF".
    put(uint8_t(-sum));
    return line;
}

std::string make_intel_hex(const std::vector<HexBlock>& blocks, const HexOptions& options)
{
    if (options.bytes_per_record < 1 || options.bytes_per_record > 255)
        throw std::invalid_argument("bytes_per_record must be 1 to 255");
    std::string text;
    uint32_t region = 0; // the 64 KiB region the last extended record selected
    for (const HexBlock& block : blocks) {
        size_t done = 0;
        while (done < block.bytes.size()) {
            const uint32_t address = block.address + uint32_t(done);
            // Region starts at 0, so addresses below 0x10000 at the start need no extended record.
            // Entering region 1 writes type 02 with 0x1000, or type 04 with 0x0001.
            if (address >> 16 != region) {
                region = address >> 16;
                const uint16_t value = uint16_t(options.linear_records ? region : region << 12);
                text += hex_line(options.linear_records ? 0x04 : 0x02, 0,
                                 {uint8_t(value >> 8), uint8_t(value)});
                text += options.line_end;
            }
            // For example, at address 0xFFF8 only 8 bytes fit; the rest follow after the extended
            // record for the next region.
            const size_t to_boundary = 0x10000 - (address & 0xFFFF);
            const size_t n = std::min({size_t(options.bytes_per_record),
                                       block.bytes.size() - done, to_boundary});
            std::vector<uint8_t> data(block.bytes.begin() + long(done),
                                      block.bytes.begin() + long(done + n));
            text += hex_line(0x00, uint16_t(address), data);
            text += options.line_end;
            done += n;
        }
    }
    if (options.end_of_file) {
        text += hex_line(0x01, 0, {});
        text += options.line_end;
    }
    // Removes the trailing line_end, which the end record or the last data record always ends
    // with.
    if (!options.last_line_end && !text.empty())
        text.resize(text.size() - options.line_end.size());
    return text;
}

void write_intel_hex(const std::string& path, const std::vector<HexBlock>& blocks,
                     const HexOptions& options)
{
    write_file(path, make_intel_hex(blocks, options));
}

std::vector<uint8_t> image_of(const std::vector<HexBlock>& blocks)
{
    std::vector<uint8_t> image(kMainFlashBytes, 0);
    for (const HexBlock& b : blocks)
        std::copy(b.bytes.begin(), b.bytes.end(), image.begin() + b.address);
    return image;
}

} // namespace testing_support
