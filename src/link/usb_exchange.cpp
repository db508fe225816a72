#include "link/usb_exchange.h"

#include <cstring>

#include "cli/console.h"
#include "link/hid.h"
#include "link/net_platform.h"

namespace usb_cmd {
// clang-format off
//                              echo status  ok    tries pause exchange failed                refused
const UsbCommand memory      = {8,   8,  1,    5,   0,  "Failed to exchange data\n", "Error, return code %d at address %x. Retrying.\n"};
const UsbCommand flash_burn  = {1,   9,  1,    5,   0,  "Data exchange failed\n",    "Failed, return code %d\n"};
const UsbCommand slave_start = {9,   9,  '*',  500, 0,  "Failed to exchange data\n", "Error, return code %d Retrying.\n"};
const UsbCommand slave_write = {9,   9,  'E',  100, 10, "Failed to exchange data\n", "Warning, return code %d Retrying.\n", true};
const UsbCommand slave_query = {4,   9,  '*',  100, 10, "Failed to exchange data\n", "Warning, return code %d Retrying.\n", true};
const UsbCommand slave_burn  = {8,   9,  'E',  5,   10, "Failed to exchange data\n", "Error, return code %d at page %d. Retrying.\n"};
// clang-format on
} // namespace usb_cmd

namespace {
bool accepted(const UsbCommand& command)
{
    const uint8_t* reply = g_usb.input_report.data();
    return reply[command.status_offset] == command.status_ok &&
           std::memcmp(reply + 1, g_usb.output_report.data() + 1, size_t(command.echo_end - 1)) == 0;
}
} // namespace

bool usb_exchange(const UsbCommand& command, unsigned where)
{
    bool refused_before = false;
    int silent_reads = 0;
    for (int attempt = 0; attempt < command.attempts; ++attempt) {
        if (command.pause_ms > 0)
            sleep_ms(command.pause_ms);
        if (g_usb.discard_queued || attempt > 0)
            hid_flush();
        g_usb.discard_queued = true;
        bool silent = false;
        if (!hid_exchange(&silent)) {
            console_log("%s", command.exchange_failed);
            silent_reads = silent ? silent_reads + 1 : 0;
            if (silent_reads == kUsbSilentReads)
                break;
            continue;
        }
        silent_reads = 0;
        if (accepted(command)) {
            if (refused_before && command.retried_line)
                console_log("Retried successfully\n");
            g_usb.discard_queued = attempt > 0;
            return true;
        }
        console_log(command.refused, g_usb.input_report[size_t(command.status_offset)], where);
        refused_before = true;
    }
    console_log("Timed out or something\n");
    return false;
}
