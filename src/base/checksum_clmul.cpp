// CRC-32 by carry-less multiplication: the folding of Intel's white paper
// "Fast CRC Computation for Generic Polynomials Using PCLMULQDQ Instruction"
// (Gopal et al., 2009) for the reflected polynomial 0xEDB88320.
//
// All polynomials here are reflected, as in the CRC register: in a value of
// n bits, bit i is the coefficient of x^(n-1-i). A 16-byte block loaded
// little-endian is then the block's 128 message bits as one polynomial, its
// first byte the highest degrees. The carry-less product of an a-bit and a
// b-bit reflected value is the (a+b-1)-bit reflected product, held in the
// low bits of the result.
#include "base/checksum_clmul.h"

#ifdef ZEVIREZ_CRC32_CLMUL

#include <immintrin.h>

#include "base/cpu_features.h"

namespace crc32_detail {
namespace {

// ---- Constants, derived here from the polynomial ----

constexpr uint32_t kPoly = 0xEDB88320u;

// x^n mod P, reflected in 32 bits: bit 31 is x^0, and each step multiplies
// by x as one bit of the bit-wise CRC does.
constexpr uint32_t x_pow_mod(unsigned n)
{
    uint32_t v = 0x80000000u;
    while (n--)
        v = (v & 1) ? (v >> 1) ^ kPoly : v >> 1;
    return v;
}

// The low `bits` bits of v in reverse order.
constexpr uint64_t reverse_bits(uint64_t v, int bits)
{
    uint64_t r = 0;
    for (int i = 0; i < bits; ++i)
        r |= ((v >> i) & 1) << (bits - 1 - i);
    return r;
}

// x^n mod P as a 33-bit reflected multiplier. A 64-bit reflected half times
// it is, in the 128-bit register, the half times x^n times x^32: so fold(n)
// moves a half n + 32 bits further down the message.
constexpr uint64_t fold(unsigned n)
{
    return uint64_t(x_pow_mod(n)) << 1;
}

// P itself with its x^32 term, 33 bits reflected.
constexpr uint64_t kPolyFull = uint64_t(kPoly) << 1 | 1;

// floor(x^64 / P) for the Barrett reduction, 33 bits reflected: long
// division in plain bit order, dividend bits from x^64 down to x^0.
constexpr uint64_t barrett_quotient()
{
    const uint64_t p = uint64_t(1) << 32 | reverse_bits(kPoly, 32);
    uint64_t r = 0, q = 0;
    for (int degree = 64; degree >= 0; --degree) {
        r = r << 1 | (degree == 64 ? 1 : 0);
        if (r >> 32) {
            r ^= p;
            q |= uint64_t(1) << degree;
        }
    }
    return reverse_bits(q, 33);
}

// A 128-bit block x = H x^64 + L (H its first 8 bytes) is folded across D
// bits by H x^(D+64) + L x^D: constants fold(D + 32) for H, fold(D - 32) for L.
constexpr uint64_t kFold512High = fold(512 + 32), kFold512Low = fold(512 - 32);
constexpr uint64_t kFold128High = fold(128 + 32), kFold128Low = fold(128 - 32);
// The reduction: fold(96) for H x^128, fold(64) for 32 bits across 64.
constexpr uint64_t kReduce128 = fold(96), kReduce96 = fold(64);
constexpr uint64_t kBarrett = barrett_quotient();

// The same values as the white paper's k1..k5, P' and mu (and as zlib's and
// Linux's PCLMULQDQ CRC-32).
static_assert(kFold512High == 0x154442BD4 && kFold512Low == 0x1C6E41596);
static_assert(kFold128High == 0x1751997D0 && kFold128Low == 0x0CCAA009E);
static_assert(kReduce128 == kFold128Low && kReduce96 == 0x163CD6124);
static_assert(kPolyFull == 0x1DB710641 && kBarrett == 0x1F7011641);

// ---- The fold ----

#define CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

CLMUL_TARGET inline __m128i load(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

CLMUL_TARGET inline __m128i pair(uint64_t high_half, uint64_t low_half)
{
    // The high half's multiplier goes with the block's first 8 bytes, the
    // low 64 bits of the register.
    return _mm_set_epi64x(static_cast<long long>(low_half), static_cast<long long>(high_half));
}

// x moved on by the distance of `k` (from pair()), plus the block there.
CLMUL_TARGET inline __m128i fold_into(__m128i x, __m128i k, __m128i next)
{
    const __m128i high = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i low = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

// The CRC register for the message so far, x: x times x^32 mod P.
CLMUL_TARGET inline uint32_t reduce(__m128i x)
{
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
    // H x^128 + L x^64 = (x x^32) x^32: x x^32 in the low 96 bits.
    __m128i t = _mm_clmulepi64_si128(x, _mm_set_epi64x(0, kReduce128), 0x00);
    t = _mm_xor_si128(t, _mm_srli_si128(x, 8));
    // Its top 32 bits moved on by 64: the same modulo P in the low 64 bits.
    __m128i u = _mm_clmulepi64_si128(_mm_and_si128(t, low32), _mm_set_epi64x(0, kReduce96), 0x00);
    u = _mm_xor_si128(u, _mm_srli_si128(t, 4));
    // Barrett: q = floor(floor(u / x^32) mu / x^32) and u + q P, whose
    // remainder is the top half of the low 64 bits.
    const __m128i constants = _mm_set_epi64x(static_cast<long long>(kBarrett),
                                             static_cast<long long>(kPolyFull));
    __m128i q = _mm_clmulepi64_si128(_mm_and_si128(u, low32), constants, 0x10);
    q = _mm_clmulepi64_si128(_mm_and_si128(q, low32), constants, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(u, q), 1));
}

} // namespace

bool clmul_supported()
{
    const CpuFeatures& cpu = cpu_features();
    return cpu.pclmul && cpu.sse41;
}

CLMUL_TARGET uint32_t feed_clmul(uint32_t c, const uint8_t* p, size_t n)
{
    // Four blocks side by side, 64 bytes a step, the register in the first.
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    p += 64;
    n -= 64;
    const __m128i by512 = pair(kFold512High, kFold512Low);
    while (n >= 64) {
        x0 = fold_into(x0, by512, load(p));
        x1 = fold_into(x1, by512, load(p + 16));
        x2 = fold_into(x2, by512, load(p + 32));
        x3 = fold_into(x3, by512, load(p + 48));
        p += 64;
        n -= 64;
    }
    // Into one block, then 16 bytes a step.
    const __m128i by128 = pair(kFold128High, kFold128Low);
    __m128i x = fold_into(fold_into(fold_into(x0, by128, x1), by128, x2), by128, x3);
    while (n >= 16) {
        x = fold_into(x, by128, load(p));
        p += 16;
        n -= 16;
    }
    return feed_portable(reduce(x), p, n);
}

} // namespace crc32_detail

#endif
