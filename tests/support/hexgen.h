#pragma once

// Intel HEX text for test fixtures: blocks of bytes at flash addresses.
//
//   std::string text = make_intel_hex({{0x0000, bank0}, {0x10000, more}});
//   write_intel_hex(dir.file("fw.hex"), {{0x8000, bytes}}, {.line_end = "\n"});
//
// Blocks are written in the order given. Records never cross a 64 KiB
// boundary; before the first record of each 64 KiB region other than the
// current one (starting at region 0) an extended address record is written:
// type 02 (segment = region << 12) or, with `linear_records`, type 04
// (upper address = region). A block that lies entirely below 0x10000 in a
// file that never leaves region 0 gets no extended record at all.

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct HexBlock {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
};

struct HexOptions {
    unsigned bytes_per_record = 16; // 1 to 255
    bool linear_records = false;    // type 04 instead of type 02 above 0xFFFF
    std::string line_end = "\r\n";  // "\r\n" or "\n"
    bool last_line_end = true;      // false: the text ends right after the last record
    bool end_of_file = true;        // the ":00000001FF" record at the end
};

// One record line, checksum included, without a line end.
std::string hex_line(uint8_t type, uint16_t address, const std::vector<uint8_t>& data);

// The whole text: data records for every block, extended address records as
// needed, then (by default) the end-of-file record. Every record ends in
// `line_end`, the last one only with `last_line_end`.
std::string make_intel_hex(const std::vector<HexBlock>& blocks, const HexOptions& options = {});

void write_intel_hex(const std::string& path, const std::vector<HexBlock>& blocks,
                     const HexOptions& options = {});

// The zero-filled main flash image that `blocks` describe.
std::vector<uint8_t> image_of(const std::vector<HexBlock>& blocks);

} // namespace testing_support
