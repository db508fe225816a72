#pragma once

// Intel HEX firmware into a flash image of the processor's whole flash, with
// the banks it touches. Main and slave processor programming share it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/large_buffer.h"
#include "firmware/hex_lines.h"

// ---- Flash layout ---------------------------------------------------------

constexpr uint32_t kFlashImageSize = 0x7E000;
constexpr int kFlashBankCount = 28;

struct FlashBank {
    uint32_t start;
    uint32_t size;
};

// Banks 0-7 and 22-27 are 4 KiB, 8-21 are 32 KiB; they tile the image.
extern const std::array<FlashBank, kFlashBankCount> kFlashBankTable;
constexpr uint32_t kFlashBankMaxSize = 0x8000; // the largest bank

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
// The same without a line.
void boot_vector_set(uint8_t* flash_image);

// hex_load with the stream read as `reading` says, in `block_size` blocks.
bool hex_load_reading(FlashLoad& load, std::FILE* stream, const uint8_t* text, size_t text_length,
                      HexStreamReading reading, size_t block_size = kHexReadBlock);

// hex_load read as HexStreamReading::records says, text included: what the
// tests and the fuzzer hold hex_load to.
bool hex_load_reference(FlashLoad& load, std::FILE* stream, const uint8_t* text, size_t text_length);
