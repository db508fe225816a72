#include "link/bootloader.h"

#include <string_view>

#include "base/bytes.h"
#include "base/console.h"
#include "link/exchange.h"
#include "link/hid.h"
#include "link/link_state.h"
#include "link/usb_bootloader_start.h"
#include "link/usb_exchange.h"

namespace {
constexpr std::string_view kStartRequest = "ECUCOMMSU!STARTBOOTLOADER";
} // namespace

bool bootloader_start_network()
{
    return udp_exchange(net_cmd::start, text_bytes(kStartRequest));
}

namespace {
BootloaderState g_state = BootloaderState::not_tried;
}

bool bootloader_start()
{
    console_step("starting the bootloader");
    const bool started =
        g_link.kind == LinkKind::usb ? usb_bootloader_start() : bootloader_start_network();
    g_state = started ? BootloaderState::confirmed : BootloaderState::not_confirmed;
    return started;
}

bool bootloader_start_reported()
{
    if (bootloader_start())
        return true;
    console_log("Error starting boot loader\n");
    return false;
}

BootloaderState bootloader_state() { return g_state; }

bool bootloader_reboot()
{
    console_step("rebooting");
    if (g_link.kind == LinkKind::usb) {
        if (!hid_reports_fit(3, 0, "the reboot request"))
            return false;
        return usb_exchange(usb_cmd::reboot, {{1, text_bytes("RB")}});
    }
    return udp_exchange(net_cmd::reboot, text_bytes("ECUCOMMSRBREBOOT"));
}
