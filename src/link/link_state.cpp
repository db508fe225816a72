#include "link/link_state.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

NetLink g_link;

void link_reset()
{
    net_close(g_link.socket);
    g_link.socket = kNoSocket;
    g_link.peer_address = 0;
    g_link.discard_queued = false;
    g_link.sent.clear();
    g_link.resend.reset();
    g_link.fixed_waits = false;
    std::memset(g_link.recv_buffer, 0, sizeof g_link.recv_buffer);
}

void link_use_fixed_waits() { g_link.fixed_waits = true; }

namespace {

// The strict dotted form: the lenient forms of the system's parser (octal,
// hexadecimal, fewer parts, trailing text) would turn a typing error into
// some other controller's address.
bool is_dotted_ipv4(const char* text)
{
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *text++ != '.')
            return false;
        int value = 0, digits = 0;
        for (; *text >= '0' && *text <= '9'; ++text, ++digits) {
            if (digits == 1 && value == 0)
                return false; // a leading zero reads as octal elsewhere
            value = value * 10 + (*text - '0');
            if (value > 255)
                return false;
        }
        if (digits == 0)
            return false;
    }
    return *text == '\0';
}

// No single controller answers these: the unspecified address, the limited
// broadcast and multicast groups.
bool is_controller_address(uint32_t address_be)
{
    uint8_t first = 0; // the first byte in memory: network byte order
    std::memcpy(&first, &address_be, 1);
    return address_be != 0 && address_be != 0xFFFFFFFF && (first & 0xF0) != 0xE0;
}

} // namespace

bool net_link_open(const char* target)
{
    if (!is_dotted_ipv4(target))
        return false;
    const uint32_t address = net_parse_ipv4(target);
    if (!is_controller_address(address))
        return false;
    g_link.peer_address = address;
    // For a controller that turns out to need the full waits.
    const char* fixed = std::getenv("ZEVIREZ_FIXED_WAITS");
    g_link.fixed_waits = fixed != nullptr && *fixed != '\0' && std::string_view(fixed) != "0";
    g_link.socket = net_open_udp();
    return true;
}
