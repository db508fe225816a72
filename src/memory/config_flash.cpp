/*
 * Builds the 18-byte network requests for the FPGA configuration flash and sends each one with a
 * single udp_exchange. The four letters are taken from the command's own rule, so the request and
 * the reply test share them.
 */
#include "memory/config_flash.h"

#include <array>
#include <string_view>

#include "base/bytes.h"
#include "link/exchange.h"

namespace {

constexpr size_t kRequestSize = 18;
// Sent in the 16-bit field of an erase request, where a write or a read carries its length
// instead.
constexpr uint16_t kEraseMarker = 0x55AA;

// "ECUCOMMS", four letters, address, one 16-bit field: the shape of all three requests.
std::array<uint8_t, kRequestSize> request(std::string_view letters, uint32_t address,
                                           uint16_t field)
{
    std::array<uint8_t, kRequestSize> bytes;
    put_text(bytes.data(), "ECUCOMMS");
    put_text(bytes.data() + 8, letters);
    put_u32(bytes.data() + 12, address);
    // The layout is letters at bytes 8-11, address at 12-15 and the 16-bit field at 16-17, which
    // fills the 18 bytes exactly.
    put_u16(bytes.data() + 16, field);
    return bytes;
}

} // namespace

bool epcs_erase(uint32_t address)
{
    return udp_exchange(net_cmd::epcs_erase,
                        request(net_cmd::epcs_erase.rule.letters, address, kEraseMarker));
}

bool epcs_write(uint32_t address, uint16_t length)
{
    return udp_exchange(net_cmd::epcs_write,
                        request(net_cmd::epcs_write.rule.letters, address, length));
}

bool epcs_read(uint32_t address, uint16_t length, std::span<const uint8_t>* reply)
{
    return udp_exchange(net_cmd::epcs_read, request(net_cmd::epcs_read.rule.letters, address, length),
                        reply);
}
