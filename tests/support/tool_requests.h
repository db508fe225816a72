#pragma once

// Lines and requests that many tests expect of the tool.

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// What a confirmed network bootloader start prints.
inline const std::vector<std::string> kStartLines = {
    "Sending bootstart packet", "Select returned 1", "Got data, 'ECUREPLYU!AMBOOTLOADER'",
    "Bootloader replied"};

// A configuration flash request as the tool sends it: "ECUCOMMS", the
// letters, the address and the 16-bit field, little-endian.
inline std::vector<uint8_t> epcs_request(const char* letters, uint32_t address, uint16_t field)
{
    std::vector<uint8_t> request(18);
    const std::string head = std::string("ECUCOMMS") + letters;
    for (size_t i = 0; i < head.size() && i < 12; ++i)
        request[i] = uint8_t(head[i]);
    for (int i = 0; i < 4; ++i)
        request[size_t(12 + i)] = uint8_t(address >> (8 * i));
    request[16] = uint8_t(field);
    request[17] = uint8_t(field >> 8);
    return request;
}

} // namespace testing_support
