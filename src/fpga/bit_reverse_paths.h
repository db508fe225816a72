#pragma once

// Internal to bit_reverse.cpp: its ways of reversing a buffer, apart so that
// the tests can hold each of them to bit_reverse.

#include <cstddef>
#include <cstdint>

namespace bit_reverse_detail {

// Any processor: the swaps of bit_reverse on two 64-bit words at a time.
void reverse_portable(uint8_t* bytes, size_t count);

#if defined(__x86_64__) || defined(__i386__)
#define ZEVIREZ_BIT_REVERSE_SSSE3 1
// Each nibble looked up in a table of sixteen, sixteen bytes at a time; for
// a processor with SSSE3 only.
void reverse_ssse3(uint8_t* bytes, size_t count);
#endif

} // namespace bit_reverse_detail
