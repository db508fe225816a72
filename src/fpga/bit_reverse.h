#pragma once

#include <cstddef>
#include <cstdint>

// Image files hold every flash byte with its bit order reversed; the same
// transform goes both ways.
constexpr uint8_t bit_reverse(uint8_t byte)
{
    // Swaps of nibbles, pairs and bits: no branch to mispredict on every bit.
    unsigned b = byte;
    b = (b & 0xF0u) >> 4 | (b & 0x0Fu) << 4;
    b = (b & 0xCCu) >> 2 | (b & 0x33u) << 2;
    b = (b & 0xAAu) >> 1 | (b & 0x55u) << 1;
    return uint8_t(b);
}

// bit_reverse of every byte of a buffer.
void bit_reverse_bytes(uint8_t* bytes, size_t count);
