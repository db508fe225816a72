/*
 * Sends the bootloader start and reboot requests over UDP through the network command catalogue,
 * or over USB through the HID exchange, and returns whether the exchange succeeded.
 */
#include "link/bootloader.h"

#include <string_view>

#include "base/bytes.h"
#include "link/exchange.h"
#include "link/hid.h"
#include "link/usb_exchange.h"

namespace {
constexpr std::string_view kStartRequest = "ECUCOMMSU!STARTBOOTLOADER";
} // namespace

bool bootloader_start_network()
{
    return udp_exchange(net_cmd::start, text_bytes(kStartRequest));
}

bool bootloader_reboot_usb()
{
    // The output report must hold byte 0 plus "RB" written from byte 1; no input length is
    // demanded.
    if (!hid_reports_fit(3, 0, "the reboot request"))
        return false;
    return usb_exchange(usb_cmd::reboot, {{1, text_bytes("RB")}});
}

bool bootloader_reboot_network()
{
    return udp_exchange(net_cmd::reboot, text_bytes("ECUCOMMSRBREBOOT"));
}
