#include <array>
#include <cstring>

#include "cli/cpu_features.h"
#include "fpga/bit_reverse_paths.h"
#include "fpga/epcs.h"

#ifdef ZEVIREZ_BIT_REVERSE_SSSE3
#include <tmmintrin.h>
#endif

namespace bit_reverse_detail {

void reverse_portable(uint8_t* bytes, size_t count)
{
    // The masks keep each byte's bits within the byte.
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

#ifdef ZEVIREZ_BIT_REVERSE_SSSE3
namespace {
// A byte's reverse is its low nibble's reverse on top of its high nibble's:
// bit_reverse of each nibble value, in the high and in the low half.
template <int Shift>
constexpr std::array<uint8_t, 16> nibble_table()
{
    std::array<uint8_t, 16> table{};
    for (unsigned n = 0; n < 16; ++n)
        table[n] = bit_reverse(uint8_t(n << Shift));
    return table;
}
alignas(16) constexpr auto kLowToHigh = nibble_table<0>();
alignas(16) constexpr auto kHighToLow = nibble_table<4>();
} // namespace

__attribute__((target("ssse3"))) void reverse_ssse3(uint8_t* bytes, size_t count)
{
    const __m128i low_to_high = _mm_load_si128(reinterpret_cast<const __m128i*>(kLowToHigh.data()));
    const __m128i high_to_low = _mm_load_si128(reinterpret_cast<const __m128i*>(kHighToLow.data()));
    const __m128i nibble = _mm_set1_epi8(0x0F);
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        const __m128i low = _mm_and_si128(x, nibble);
        const __m128i high = _mm_and_si128(_mm_srli_epi16(x, 4), nibble);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i),
                         _mm_or_si128(_mm_shuffle_epi8(low_to_high, low),
                                      _mm_shuffle_epi8(high_to_low, high)));
    }
    reverse_portable(bytes + i, count - i);
}
#endif

} // namespace bit_reverse_detail

void bit_reverse_bytes(uint8_t* bytes, size_t count)
{
#ifdef ZEVIREZ_BIT_REVERSE_SSSE3
    if (cpu_features().ssse3) {
        bit_reverse_detail::reverse_ssse3(bytes, count);
        return;
    }
#endif
    bit_reverse_detail::reverse_portable(bytes, count);
}
