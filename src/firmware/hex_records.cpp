// One Intel HEX record per line, from a stream or from text in memory.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "firmware/hex_records.h"

#include "base/file_open.h"

namespace {

using LineBuffer = char[kHexLineMax + 1];

int hex_digit(char c) { return kHexDigitValues[uint8_t(c)]; }

// A field of `width` characters as a base-16 number that stops at the first
// non-digit: signs, blanks and prefixes never count, so a two-digit count
// stays within 0-255.
unsigned hex_field(const char* field, int width)
{
    unsigned value = 0;
    for (int i = 0; i < width; ++i) {
        int digit = hex_digit(field[i]);
        if (digit < 0)
            break;
        value = value * 16 + unsigned(digit);
    }
    return value;
}

// hex_field of two characters, with the usual case of two digits taken at once.
uint8_t hex_byte(const char* field)
{
    const int high = hex_digit(field[0]);
    const int low = hex_digit(field[1]);
    if ((high | low) >= 0)
        return uint8_t(high << 4 | low);
    return uint8_t(hex_field(field, 2));
}

// `count` bytes of two characters each. Every character is looked up without
// a test of its own; only a record holding a non-digit is read again the
// careful way.
void hex_bytes(const char* field, uint8_t* bytes, int32_t count)
{
    int any_bad = 0;
    for (int32_t i = 0; i < count; ++i) {
        const int high = hex_digit(field[2 * i]);
        const int low = hex_digit(field[2 * i + 1]);
        any_bad |= high | low;
        bytes[i] = uint8_t(high << 4 | low);
    }
    if (any_bad < 0)
        for (int32_t i = 0; i < count; ++i)
            bytes[i] = uint8_t(hex_field(field + 2 * i, 2));
}

} // namespace

constinit const std::array<int8_t, 256> kHexDigitValues = [] {
    std::array<int8_t, 256> values{};
    for (int c = 0; c < 256; ++c)
        values[size_t(c)] = c >= '0' && c <= '9'   ? int8_t(c - '0')
                            : c >= 'A' && c <= 'F' ? int8_t(c - 'A' + 10)
                            : c >= 'a' && c <= 'f' ? int8_t(c - 'a' + 10)
                                                   : int8_t(-1);
    return values;
}();

int hex_parse_line(HexRecord* record, char* line, size_t line_length)
{
    // The line ends at its first carriage return or line feed; the record
    // there or at a NUL before it.
    const size_t end = std::find_if(line, line + line_length,
                                    [](char c) { return c == '\r' || c == '\n'; }) - line;
    line[end] = '\0';
    const size_t length = std::strlen(line);
    if (length == 0)
        return -5;
    if (length < 9 || line[0] != ':')
        return -3;
    record->count = hex_byte(line + 1);
    record->address = uint16_t(hex_field(line + 3, 4));
    record->type = hex_byte(line + 7);
    if (length < 11 + 2 * size_t(record->count))
        return -3;
    hex_bytes(line + 9, record->data, record->count);
    record->checksum = hex_byte(line + 9 + 2 * record->count);
    // Anything but blanks after the checksum would be data a wrong count left
    // out, or text a NUL would hide.
    if (!std::all_of(line + 11 + 2 * record->count, line + end,
                     [](char c) { return c == ' ' || c == '\t'; }))
        return -3;
    return record->checksum == hex_record_checksum(*record) ? 0 : -3;
}

size_t hex_line_cut(const uint8_t* chars, size_t available, bool nul_ends, size_t& taken)
{
    const size_t limit = std::min(available, kHexLineMax);
    size_t n = 0;
    while (n < limit) {
        const uint8_t c = chars[n++];
        if (c == '\n' || (c == '\0' && nul_ends))
            break;
        if (c == '\r') {
            taken = n < available && chars[n] == '\n' ? n + 1 : n;
            return n;
        }
    }
    taken = n;
    return n;
}

char* hex_get_line(char* line, std::FILE* stream, size_t* length)
{
    size_t n = 0;
    int c = 0;
    while (n < kHexLineMax && (c = file_getc_unlocked(stream)) != EOF) {
        line[n++] = char(c);
        if (c == '\n')
            break;
        if (c == '\r') {
            if (const int next = file_getc_unlocked(stream); next != '\n' && next != EOF)
                std::ungetc(next, stream);
            break;
        }
    }
    // As fgets: nothing at the end, or a line cut short by a read error, is no line.
    if (c == EOF && (n == 0 || std::ferror(stream)))
        return nullptr;
    line[n] = '\0';
    if (length != nullptr)
        *length = n;
    return line;
}

uint8_t hex_record_checksum(const HexRecord& record)
{
    unsigned sum = unsigned(record.count) + (record.address >> 8) + (record.address & 0xFF) +
                   unsigned(record.type);
    for (int32_t i = 0; i < record.count; ++i)
        sum += record.data[i];
    return uint8_t(~sum + 1);
}

int hex_read_record_file(HexRecord* record, std::FILE* stream)
{
    if (record == nullptr || stream == nullptr)
        return -4;
    LineBuffer line;
    size_t length = 0;
    if (hex_get_line(line, stream, &length) == nullptr)
        return std::feof(stream) ? -2 : -1;
    return hex_parse_line(record, line, length);
}

int hex_read_record_text(HexRecord* record, HexCursor* cursor)
{
    if (record == nullptr || cursor == nullptr || cursor->next == nullptr)
        return -4;
    // As hex_get_line cuts a line, but a NUL ends it too; a longer line goes
    // on in the next call.
    const size_t left = cursor->next < cursor->end ? size_t(cursor->end - cursor->next) : 0;
    size_t taken = 0;
    const size_t n = hex_line_cut(cursor->next, left, true, taken);
    LineBuffer line;
    std::memcpy(line, cursor->next, n);
    line[n] = '\0';
    cursor->next += taken;
    // A NUL that ends the line is its end, as a line feed would be.
    return hex_parse_line(record, line, n > 0 && line[n - 1] == '\0' ? n - 1 : n);
}
