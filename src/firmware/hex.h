#pragma once

// Intel HEX firmware into a flash image of the processor's whole flash, with
// the banks it touches. Main and slave processor programming share it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "cli/large_buffer.h"

// ---- Flash layout ---------------------------------------------------------

constexpr uint32_t kFlashImageSize = 0x7E000;
constexpr int kFlashBankCount = 28;

struct FlashBank {
    uint32_t start;
    uint32_t size;
};

// Banks 0-7 and 22-27 are 4 KiB, 8-21 are 32 KiB; they tile the image.
extern const std::array<FlashBank, kFlashBankCount> flash_bank_table;
constexpr uint32_t kFlashBankMaxSize = 0x8000; // the largest bank

// ---- Records --------------------------------------------------------------

struct hex_record {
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
int hex_read_record_file(hex_record* record, std::FILE* stream);
// 0 record read; -3 malformed line; -4 record or cursor missing; -5 empty line,
// also at the end of the text. Advances the cursor past the line consumed.
int hex_read_record_text(hex_record* record, HexCursor* cursor);
// The checksum byte the record should carry.
uint8_t hex_record_checksum(const hex_record& record);

// ---- Loading --------------------------------------------------------------

// The part of a bank that data records cover: lowest start, highest end.
struct BankExtent {
    uint32_t low = 0xFFFFFFFF;
    uint32_t high = 0;
};

struct FlashLoad {
    LargeBuffer flash_image; // kFlashImageSize bytes, offset = flash address
    std::array<bool, kFlashBankCount> bank_marks{};
    std::array<BankExtent, kFlashBankCount> bank_extents{};
};

// Loads firmware from `stream` when given, else from the `text_length` bytes
// of `text`. True with `load` filled in; false after a failure message. Every bank a
// data record touches is marked, its extent clipped to the bank. Records are
// read as hex_read_record_file or hex_read_record_text would read them, and
// the load ends at the first of their results other than 0; a regular file
// is read in large blocks, so by then it may have been read further.
bool hex_load(FlashLoad& load, std::FILE* stream, const uint8_t* text, size_t text_length);

// Where and why the last hex_load failed, for a hint to the person who runs
// the tool; line 0 when it did not fail on a line.
struct HexFailure {
    long line = 0;
    const char* reason = "";
};
const HexFailure& hex_last_failure();

// Makes the eight boot vector words of the image (little-endian, at 0) add up
// to zero by setting word 5, printing its old and new value.
void boot_vector_checksum(uint8_t* flash_image);
