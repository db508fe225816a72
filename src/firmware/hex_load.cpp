// Firmware text into the flash image, bank marks and bank extents.
#include <algorithm>
#include <cstring>
#include <optional>

#include "base/bytes.h"
#include "base/console.h"
#include "firmware/hex_load.h"

namespace {

constexpr std::array<FlashBank, kFlashBankCount> make_bank_table()
{
    std::array<FlashBank, kFlashBankCount> table{};
    for (int n = 0; n < kFlashBankCount; ++n) {
        if (n < 8)
            table[size_t(n)] = {uint32_t(n) * 0x1000, 0x1000};
        else if (n < 22)
            table[size_t(n)] = {0x8000 + uint32_t(n - 8) * 0x8000, 0x8000};
        else
            table[size_t(n)] = {0x78000 + uint32_t(n - 22) * 0x1000, 0x1000};
    }
    return table;
}

// Every bank starts and ends on a 4 KiB boundary.
constexpr uint32_t kBankGrain = 0x1000;

// The bank that holds each 4 KiB of the image: a record finds its banks
// without a search, since a whole image has tens of thousands of records.
constexpr std::array<uint8_t, kFlashImageSize / kBankGrain> make_bank_of_grain()
{
    std::array<uint8_t, kFlashImageSize / kBankGrain> bank_of{};
    const auto table = make_bank_table();
    for (int n = 0; n < kFlashBankCount; ++n)
        for (uint32_t a = table[size_t(n)].start; a < table[size_t(n)].start + table[size_t(n)].size;
             a += kBankGrain)
            bank_of[a / kBankGrain] = uint8_t(n);
    return bank_of;
}

constexpr auto kBankOfGrain = make_bank_of_grain();

// The bank holding `start`, then those after it that [start, end) reaches.
[[gnu::noinline]] void mark_banks_across(FlashLoad& load, uint32_t start, uint32_t end)
{
    for (size_t n = kBankOfGrain[start / kBankGrain]; n < size_t(kFlashBankCount); ++n) {
        const FlashBank& bank = kFlashBankTable[n];
        if (bank.start > start && bank.start >= end)
            break;
        const uint32_t bank_end = bank.start + bank.size;
        BankExtent& extent = load.bank_extents[n];
        load.bank_marks[n] = true;
        extent.low = std::min(extent.low, std::max(start, bank.start));
        extent.high = std::max(extent.high, std::min(end, bank_end));
    }
}

// Marks every bank that [start, end) touches; a record without data marks
// the bank that holds its address.
[[gnu::always_inline]] inline void mark_banks(FlashLoad& load, uint32_t start, uint32_t end)
{
    if (start >= kFlashImageSize)
        return;
    // Most records lie within one bank.
    if (const size_t n = kBankOfGrain[start / kBankGrain];
        end <= kFlashBankTable[n].start + kFlashBankTable[n].size) {
        BankExtent& extent = load.bank_extents[n];
        load.bank_marks[n] = true;
        extent.low = std::min(extent.low, start);
        extent.high = std::max(extent.high, end);
        return;
    }
    mark_banks_across(load, start, end);
}

// A data record's bytes into the image, its banks marked; false (after the
// message) when they do not fit.
[[gnu::always_inline]] inline bool put_data(FlashLoad& load, uint8_t* image,
                                            uint32_t segment_offset, uint16_t address,
                                            const uint8_t* data, int32_t count)
{
    // 64-bit: a linear offset near 4 GiB must not wrap into the image.
    const uint64_t start = uint64_t(segment_offset) + address;
    if (start + uint64_t(count) > kFlashImageSize) {
        console_log("Data out of bounds\n");
        return false;
    }
    // The usual count is copied without a call.
    if (count == 16)
        std::memcpy(image + start, data, 16);
    else
        std::memcpy(image + start, data, size_t(count));
    mark_banks(load, uint32_t(start), uint32_t(start) + uint32_t(count));
    return true;
}

} // namespace

constinit const std::array<FlashBank, kFlashBankCount> kFlashBankTable = make_bank_table();

static_assert(make_bank_table()[27].start + make_bank_table()[27].size == kFlashImageSize);
static_assert([] {
    for (const FlashBank& bank : make_bank_table())
        if (bank.size > kFlashBankMaxSize)
            return false;
    return true;
}());

namespace {
HexFailure g_failure;
constexpr const char* kOutOfBounds = "data beyond the end of the processor's flash";

const char* reason_of(int result)
{
    switch (result) {
    case -1:
        return "the file could not be read";
    case -2:
        return "the file ends without an end-of-file record (:00000001FF)";
    case -3:
        return "not an Intel HEX record: a ':', hexadecimal digits and a matching checksum, "
               "nothing but blanks after it";
    case -5:
        return "empty, or the text ends here without an end-of-file record";
    default:
        return "no firmware to read";
    }
}

bool fail_at(long line, const char* reason)
{
    g_failure = {line, reason};
    return false;
}
} // namespace

const HexFailure& hex_last_failure() { return g_failure; }

bool hex_load(FlashLoad& load, std::FILE* stream, const uint8_t* text, size_t text_length)
{
    return hex_load_reading(load, stream, text, text_length, HexStreamReading::automatic);
}

bool hex_load_reference(FlashLoad& load, std::FILE* stream, const uint8_t* text, size_t text_length)
{
    return hex_load_reading(load, stream, text, text_length, HexStreamReading::records);
}

bool hex_load_reading(FlashLoad& load, std::FILE* stream, const uint8_t* text, size_t text_length,
                      HexStreamReading reading, size_t block_size)
{
    g_failure = {};
    console_step("loading the firmware");
    load.flash_image = large_buffer(kFlashImageSize);
    if (!load.flash_image) {
        console_log("Could not allocate scratch space\n");
        return false;
    }
    load.bank_marks.fill(false);
    load.bank_extents.fill(BankExtent{});
    uint8_t* image = load.flash_image.get();

    long lines = 0; // read so far, for the failure's line number
    HexRecordReader reader(stream, text, text_length, reading, block_size);
    // The load's lines go out together, as a run of exchanges' do, unless a
    // read may wait: then each goes out at once.
    std::optional<ConsoleBatch> batch;
    if (!reader.may_wait())
        batch.emplace();
    uint32_t segment_offset = 0;
    bool end_of_file = false;
    HexRecordRef record;
    HexData16 usual[64];
    int result;
    for (;;) {
        // The usual data records in bulk; then the next line, whatever it is.
        const size_t n = reader.next_data16(usual, std::size(usual));
        for (size_t i = 0; i < n; ++i)
            if (!put_data(load, image, segment_offset, usual[i].address, usual[i].data, 16))
                return fail_at(lines + long(i) + 1, kOutOfBounds);
        lines += long(n);
        if (n == std::size(usual))
            continue;
        ++lines;
        if ((result = reader.next(record)) != 0)
            break;
        switch (record.type) {
        case 0x00:
            if (!put_data(load, image, segment_offset, record.address, record.data, record.count))
                return fail_at(lines, kOutOfBounds);
            break;
        case 0x02:
        case 0x04:
            if (record.count != 2) {
                console_log("Invalid extended address\n");
                return fail_at(lines, "an extended address record needs two data bytes");
            }
            segment_offset = uint32_t(record.data[0] * 256 + record.data[1]) *
                             (record.type == 0x02 ? 16u : 65536u);
            console_detail("Setting offset to %x\n", unsigned(segment_offset));
            break;
        case 0x01:
            if (end_of_file) {
                console_log("Fault in program file, EOF redefined\n");
                return fail_at(lines, "a second end-of-file record");
            }
            end_of_file = true;
            break;
        default:
            break;
        }
    }
    if (!end_of_file) {
        console_log("Incomplete program file\nLast return value %d\n", result);
        return fail_at(lines, reason_of(result));
    }
    // Nothing to program: the bootloader would be started for nothing and
    // the run would end as if it had done its work.
    if (std::none_of(load.bank_marks.begin(), load.bank_marks.end(), [](bool marked) { return marked; })) {
        console_log("HEX file holds no data\n");
        return fail_at(0, "no data record");
    }
    return true;
}

void boot_vector_set(uint8_t* flash_image)
{
    uint32_t sum = 0;
    for (int word = 0; word < 8; ++word)
        if (word != 5)
            sum += get_u32(flash_image + 4 * word);
    put_u32(flash_image + 20, 0u - sum);
}

void boot_vector_checksum(uint8_t* flash_image)
{
    console_log("Calculating boot vector checksum, it was %x\n", unsigned(get_u32(flash_image + 20)));
    boot_vector_set(flash_image);
    console_log("new checksum %x\n", unsigned(get_u32(flash_image + 20)));
}
