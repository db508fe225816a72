#pragma once

// Inputs shared by the benchmarks: made up, but shaped like the real thing,
// and the same bytes in every run.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Bytes that look like firmware: 32-bit words mostly drawn from a small
// vocabulary (code and tables repeat), the rest noise, so that they compress
// about as well as a real image does.
std::vector<uint8_t> firmware_bytes(size_t size, uint32_t seed);

// Intel HEX text of `image` loaded at address 0: 16-byte data records, an
// extended segment address record before each 64 KiB region (the first one
// included), the end-of-file record; every line ends in CR LF.
std::string intel_hex_text(const std::vector<uint8_t>& image);

} // namespace bench
