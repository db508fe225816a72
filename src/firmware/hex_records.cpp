// One Intel HEX record per line, from a stream or from text in memory.
#include <cstring>

#include "firmware/hex.h"

namespace {

using LineBuffer = char[kHexLineMax + 1];

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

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

int parse_line(hex_record* record, char* line)
{
    line[std::strcspn(line, "\r\n")] = '\0';
    const size_t length = std::strlen(line);
    if (length == 0)
        return -5;
    if (length < 9 || line[0] != ':')
        return -3;
    record->count = int32_t(hex_field(line + 1, 2));
    record->address = uint16_t(hex_field(line + 3, 4));
    record->type = int32_t(hex_field(line + 7, 2));
    if (length < 11 + 2 * size_t(record->count))
        return -3;
    for (int32_t i = 0; i < record->count; ++i)
        record->data[i] = uint8_t(hex_field(line + 9 + 2 * i, 2));
    record->checksum = uint8_t(hex_field(line + 9 + 2 * record->count, 2));
    return record->checksum == hex_record_checksum(*record) ? 0 : -3;
}

} // namespace

uint8_t hex_record_checksum(const hex_record& record)
{
    unsigned sum = unsigned(record.count) + (record.address >> 8) + (record.address & 0xFF) +
                   unsigned(record.type);
    for (int32_t i = 0; i < record.count; ++i)
        sum += record.data[i];
    return uint8_t(~sum + 1);
}

int hex_read_record_file(hex_record* record, std::FILE* stream)
{
    if (record == nullptr || stream == nullptr)
        return -4;
    LineBuffer line;
    if (std::fgets(line, sizeof line, stream) == nullptr)
        return std::feof(stream) ? -2 : -1;
    return parse_line(record, line);
}

int hex_read_record_text(hex_record* record, HexCursor* cursor)
{
    if (record == nullptr || cursor == nullptr || cursor->next == nullptr)
        return -4;
    // Like fgets: up to and including the line feed (or NUL), at most a
    // buffer's worth; a longer line goes on in the next call.
    LineBuffer line;
    size_t n = 0;
    while (n < kHexLineMax && cursor->next < cursor->end) {
        const char c = char(*cursor->next++);
        line[n++] = c;
        if (c == '\n' || c == '\0')
            break;
    }
    line[n] = '\0';
    return parse_line(record, line);
}
