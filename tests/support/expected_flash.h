#pragma once

// What the controller's flash should hold after the tool programmed it,
// worked out here on its own from the inputs, for tests that compare the
// simulator's flash (or its state files) with it.

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct FlashBank {
    uint32_t start, size;
};

// The bank of the main (or slave) flash that holds `address`.
FlashBank bank_holding(uint32_t address);

// The main (or slave) flash after a verified programming run of `hex_text`
// over `before`: every bank in which a data record starts is rewritten whole
// from the zero-filled image, bank 0 with its boot vector checksum in word 5;
// other banks keep what they held. Understands record types 00, 01 and 02.
std::vector<uint8_t> flash_after_programming(const std::string& hex_text,
                                             std::vector<uint8_t> before);

// The configuration flash after `fpgaflash` of `image` over `before`: each
// 64 KiB sector the image reaches is erased, then the image goes in with its
// bits reversed, zero-padded to a multiple of 32 KiB.
std::vector<uint8_t> epcs_after_flashing(const std::vector<uint8_t>& image,
                                         std::vector<uint8_t> before);

uint8_t reverse_bits(uint8_t byte);

constexpr size_t kMainFlashBytes = 0x7E000;
constexpr size_t kEpcsBytes = 2 * 1024 * 1024;

} // namespace testing_support
