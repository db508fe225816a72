#pragma once

// Internal to checksum.cpp: its two ways of updating the CRC-32 register,
// apart so that the tests can hold each of them against zlib.

#include <cstddef>
#include <cstdint>

namespace crc32_detail {

// Raw register update (reflected polynomial 0xEDB88320, no initial or final
// complement) by zlib: any processor, any length.
uint32_t feed_portable(uint32_t c, const uint8_t* p, size_t n);

#if defined(__x86_64__) || defined(__i386__)
#define ZEVIREZ_CRC32_CLMUL 1

// The fold starts from four 16-byte blocks: feed_clmul needs this many bytes.
constexpr size_t kClmulMinBytes = 64;

// Whether this processor has PCLMULQDQ and SSE4.1, which feed_clmul uses.
bool clmul_supported();

// The same update as feed_portable by carry-less multiplication, for
// n >= kClmulMinBytes on a processor where clmul_supported().
uint32_t feed_clmul(uint32_t c, const uint8_t* p, size_t n);
#endif

} // namespace crc32_detail
