#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace testing_support {

// Repeatable pseudo-random content for images and sections.
inline std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes)
        b = uint8_t(gen());
    return bytes;
}

// `length` bytes of `bytes` from `from` on.
inline std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, uint32_t from, uint32_t length)
{
    return std::vector<uint8_t>(bytes.begin() + from, bytes.begin() + from + length);
}

// A value as the tool prints it with "%x".
inline std::string hex(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", unsigned(v));
    return text;
}

} // namespace testing_support
