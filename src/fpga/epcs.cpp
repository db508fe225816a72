#include "fpga/epcs.h"

#include <string_view>

#include "base/bytes.h"
#include "base/console.h"
#include "link/exchange.h"
#include "link/link_state.h"

namespace {

constexpr size_t kRequestSize = 18;
constexpr uint16_t kEraseMarker = 0x55AA;

// "ECUCOMMS", four letters, address, one 16-bit field: the shape of all three requests.
void build_request(std::string_view letters, uint32_t address, uint16_t field)
{
    uint8_t* request = g_link.send_buffer;
    put_text(request, "ECUCOMMS");
    put_text(request + 8, letters);
    put_u32(request + 12, address);
    put_u16(request + 16, field);
}

} // namespace

bool epcs_link_fits()
{
    if (g_link.kind == LinkKind::network)
        return true;
    console_log("FPGA configuration flash needs a network target\n");
    return false;
}

bool epcs_erase(uint32_t address)
{
    build_request(net_cmd::epcs_erase.rule.letters, address, kEraseMarker);
    return udp_exchange(kRequestSize, net_cmd::epcs_erase);
}

bool epcs_write(uint32_t address, uint16_t length)
{
    build_request(net_cmd::epcs_write.rule.letters, address, length);
    return udp_exchange(kRequestSize, net_cmd::epcs_write);
}

bool epcs_read(uint32_t address, int* length)
{
    build_request(net_cmd::epcs_read.rule.letters, address, uint16_t(kEpcsBlockSize));
    return udp_exchange(kRequestSize, net_cmd::epcs_read, length);
}
