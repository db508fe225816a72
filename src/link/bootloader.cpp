#include "link/bootloader.h"

#include <cstring>
#include <string_view>

#include "cli/console.h"
#include "link/exchange.h"
#include "link/link_state.h"
#include "link/usb.h"

namespace {
constexpr std::string_view kStartRequest = "ECUCOMMSU!STARTBOOTLOADER";
constexpr std::string_view kStartReply = "ECUREPLYU!AMBOOTLOADER";
constexpr int kStartAttempts = 6;
constexpr int kStartWaitSeconds = 3;
} // namespace

int bootloader_start_network()
{
    ConsoleBatch batch;
    const auto* request = reinterpret_cast<const uint8_t*>(kStartRequest.data());
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        console_log("Sending bootstart packet\n");
        net_sendto(g_link.socket, request, kStartRequest.size(), g_link.peer_address,
                   kControllerPort);
        int got = 0;
        int ready = udp_wait_reply(kStartWaitSeconds, &got);
        console_log("Select returned %d\n", ready);
        if (ready == -1) {
            console_log("Was error %d\n", net_last_error());
            console_before_wait();
            sleep_ms(2);
            continue;
        }
        if (ready == 0)
            continue;
        if (got == -1)
            console_log("Error in recvfrom: %d\n", net_last_error());
        if (got <= 0)
            continue;
        g_link.recv_buffer[got] = 0;
        const char* text = reinterpret_cast<const char*>(g_link.recv_buffer);
        console_log("Got data, '%s'\n", text);
        // Compared as text: a NUL inside the first 22 bytes is no confirmation.
        if (std::strncmp(text, kStartReply.data(), kStartReply.size()) == 0) {
            console_log("Bootloader replied\n");
            return 1;
        }
    }
    return 0;
}

namespace {
BootloaderState g_state = BootloaderState::not_tried;
}

int bootloader_start()
{
    const int started =
        g_link.kind == LinkKind::usb ? usb_bootloader_start() : bootloader_start_network();
    g_state = started == 1 ? BootloaderState::confirmed : BootloaderState::not_confirmed;
    return started;
}

bool bootloader_start_reported()
{
    if (bootloader_start() == 1)
        return true;
    console_log("Error starting boot loader\n");
    return false;
}

BootloaderState bootloader_state() { return g_state; }
