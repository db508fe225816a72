#pragma once

// The controller's own view of its main flash and request checksums, written
// from the formats rather than taken from the tool, so that a fault in the
// tool's copy shows up as a refusal here instead of agreeing with itself.
#include <array>
#include <cstddef>
#include <cstdint>

namespace sim {

struct Bank {
    uint32_t start;
    uint32_t size;
};

// 8 banks of 4 KiB, 14 of 32 KiB, 6 of 4 KiB, from address 0.
constexpr std::array<Bank, 28> kBanks = [] {
    std::array<Bank, 28> banks{};
    uint32_t address = 0;
    for (size_t i = 0; i < banks.size(); ++i) {
        const uint32_t size = (i >= 8 && i < 22) ? 0x8000 : 0x1000;
        banks[i] = {address, size};
        address += size;
    }
    return banks;
}();
static_assert(kBanks[27].start + kBanks[27].size == 0x7E000);

// The CRC-32 a network MW or FL request carries at bytes 10-13: over the
// request with bytes 9-12 left out, the field's last byte counted as zero.
uint32_t request_checksum(const uint8_t* request, size_t length);

} // namespace sim
