#include "fpga/bit_reverse.h"

#include <cstring>

void bit_reverse_bytes(uint8_t* bytes, size_t count)
{
    // bit_reverse's swaps on two 64-bit words at a time; the masks keep each
    // byte's bits within the byte.
    using Words = uint64_t __attribute__((vector_size(16)));
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        Words w;
        std::memcpy(&w, bytes + i, 16);
        w = (w & 0xF0F0F0F0F0F0F0F0u) >> 4 | (w & 0x0F0F0F0F0F0F0F0Fu) << 4;
        w = (w & 0xCCCCCCCCCCCCCCCCu) >> 2 | (w & 0x3333333333333333u) << 2;
        w = (w & 0xAAAAAAAAAAAAAAAAu) >> 1 | (w & 0x5555555555555555u) << 1;
        std::memcpy(bytes + i, &w, 16);
    }
    for (; i < count; ++i)
        bytes[i] = bit_reverse(bytes[i]);
}
