#pragma once

#include <cstdint>

// Fixed geometry of the FPGA's serial configuration flash; never queried.
constexpr int32_t epcs_size = 2 * 1024 * 1024;
constexpr int32_t epcs_sector_size = 64 * 1024;
// Unit of staging and of one write request.
constexpr int32_t epcs_slice_size = epcs_sector_size < 32768 ? epcs_sector_size : 32768;
// Unit of one read request.
constexpr int32_t epcs_block_size = 1024;

// Image files hold every flash byte with its bit order reversed; the same
// transform goes both ways.
constexpr uint8_t bit_reverse(uint8_t byte)
{
    uint8_t result = 0;
    for (int i = 0; i < 8; ++i)
        if (byte & (1u << i))
            result |= uint8_t(0x80u >> i);
    return result;
}

// One exchange each, up to five attempts; false after "Timed out or something\n".
// Network link only: without a socket every attempt fails with the platform's
// bad-descriptor code.
bool epcs_erase(uint32_t address);
// Programs `length` bytes, staged beforehand at staging address 0, at `address`.
bool epcs_write(uint32_t address, uint16_t length);
// Reads one block; the accepted reply stands in the receive buffer and
// `length` is its datagram length (its header is tested, its length is not).
bool epcs_read(uint32_t address, int* length);
