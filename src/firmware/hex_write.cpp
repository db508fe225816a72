/*
 * Turns a flash image into Intel HEX text. hex_write walks the image 16 bytes at a time and puts
 * an extended segment record before the data record at each 64 KiB boundary. put_record formats
 * each record as uppercase hex digits and sums its bytes for the checksum.
 */
#include "firmware/hex_write.h"

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";
constexpr size_t kRecordData = 16;

// One record with its line feed; the checksum makes its bytes add up to zero.
void put_record(std::string& text, uint8_t type, uint16_t address, const uint8_t* data,
                size_t count)
{
    uint8_t sum = 0;
    auto byte = [&](uint8_t value) {
        text += kDigits[value >> 4];
        text += kDigits[value & 15];
        sum = uint8_t(sum + value);
    };
    text += ':';
    byte(uint8_t(count));
    byte(uint8_t(address >> 8));
    byte(uint8_t(address));
    byte(type);
    for (size_t i = 0; i < count; ++i)
        byte(data[i]);
    // This is the two's complement of the byte sum, so the record's bytes add to zero mod 256: the
    // end record sums to 1 and gets FF.
    byte(uint8_t(0u - sum));
    text += '\n';
}

} // namespace

std::string hex_write(const uint8_t* image, size_t size)
{
    std::string text;
    // A data record takes 44 characters (the colon, 21 bytes at two digits each, the line feed), a
    // segment record 16, and the end record fits in the last 16.
    text.reserve(size / kRecordData * 44 + size / 0x10000 * 16 + 16);
    for (size_t at = 0; at < size; at += kRecordData) {
        if (at % 0x10000 == 0) {
            // For example, at 0x10000 gives segment 0x1000, while the 16-bit data addresses that
            // follow wrap back to 0.
            const uint16_t segment = uint16_t(at >> 4);
            const uint8_t data[2] = {uint8_t(segment >> 8), uint8_t(segment)};
            put_record(text, 0x02, 0, data, 2);
        }
        put_record(text, 0x00, uint16_t(at), image + at, kRecordData);
    }
    put_record(text, 0x01, 0, nullptr, 0);
    return text;
}
