#pragma once

// One Intel HEX record per line, from a stream or from text in memory, read
// the careful way.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct HexRecord {
    uint16_t address = 0;
    uint8_t data[255] = {};
    int32_t count = 0; // 0 to 255, never more
    int32_t type = 0;
    uint8_t checksum = 0; // as written in the line
};

// A line holds at most this many characters; longer ones are read in parts.
constexpr size_t kHexLineMax = 767;

// Firmware text held in memory, bounded by its length (no terminator needed).
struct HexCursor {
    const uint8_t* next;
    const uint8_t* end;
};

// 0 record read; -1 read error; -2 end of file; -3 malformed line;
// -4 record or stream missing; -5 empty line.
int hex_read_record_file(HexRecord* record, std::FILE* stream);
// 0 record read; -3 malformed line; -4 record or cursor missing; -5 empty line,
// also at the end of the text. Advances the cursor past the line consumed.
int hex_read_record_text(HexRecord* record, HexCursor* cursor);
// The checksum byte the record should carry.
uint8_t hex_record_checksum(const HexRecord& record);

// The value of every hexadecimal digit character, -1 for all others.
extern const std::array<int8_t, 256> kHexDigitValues;

// The parse both record readers share, of the `line_length` characters of
// `line` (a NUL after them). The line ends at its first CR or LF, where a
// NUL is written; the record there or at a NUL before it. Only blanks
// (spaces, tabs) may follow the checksum on the line: not a NUL either.
int hex_parse_line(HexRecord* record, char* line, size_t line_length);

// A line of a stream into `line` (kHexLineMax + 1 bytes), as fgets would
// read it except that a CR ends it too, taking an LF right after it along:
// CR, LF and CR LF all end a line. Null at the end of the stream or on a
// read error. `length` (if given) receives the characters read.
char* hex_get_line(char* line, std::FILE* stream, size_t* length = nullptr);

// Where hex_get_line would cut the line at `chars`, of which `available`
// bytes are all there is or all that may be read: the characters of the
// line (at most kHexLineMax, its CR or LF included) and, in `taken`, those
// consumed with it (one more for the LF of a CR LF). With `nul_ends` a NUL
// ends the line as well.
size_t hex_line_cut(const uint8_t* chars, size_t available, bool nul_ends, size_t& taken);
