#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

// Little-endian wire fields, byte by byte: no casts, no alignment assumptions.
inline void put_u16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put_u32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline uint16_t get_u16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t get_u32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void put_text(uint8_t* p, std::string_view text) { std::memcpy(p, text.data(), text.size()); }
// Text sent as it stands, without a NUL.
inline std::span<const uint8_t> text_bytes(std::string_view text)
{
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
inline bool has_text(const uint8_t* p, std::string_view text)
{
    return std::memcmp(p, text.data(), text.size()) == 0;
}
