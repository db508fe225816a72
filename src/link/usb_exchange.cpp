#include "link/usb_exchange.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/console.h"
#include "base/sleep.h"
#include "link/hid.h"

namespace usb_cmd {
// clang-format off
//                              echo status  ok    tries pause exchange failed                refused
const UsbCommand reboot      = {1,   -1, 0,    1,   0,  "Data exchange failed\n",    "", false, false};
const UsbCommand memory      = {8,   8,  1,    5,   0,  "Failed to exchange data\n", "Error, return code %d at address %x. Retrying.\n"};
const UsbCommand flash_burn  = {1,   9,  1,    5,   0,  "Data exchange failed\n",    "Failed, return code %d\n"};
const UsbCommand slave_start = {9,   9,  '*',  500, 0,  "Failed to exchange data\n", "Error, return code %d Retrying.\n"};
const UsbCommand slave_write = {9,   9,  'E',  100, 10, "Failed to exchange data\n", "Warning, return code %d Retrying.\n", true};
const UsbCommand slave_query = {4,   9,  '*',  100, 10, "Failed to exchange data\n", "Warning, return code %d Retrying.\n", true};
const UsbCommand slave_burn  = {8,   9,  'E',  5,   10, "Failed to exchange data\n", "Error, return code %d at page %d. Retrying.\n"};
// clang-format on
} // namespace usb_cmd

namespace {
// Whether the report answers the request, be it with a refusal: the echo.
// Anything else is a stray.
bool answers(const UsbCommand& command, const uint8_t* reply)
{
    return std::memcmp(reply + 1, g_usb.output_report.data() + 1, size_t(command.echo_end - 1)) == 0;
}

bool accepted(const UsbCommand& command, const uint8_t* reply)
{
    return (command.status_offset < 0 || reply[command.status_offset] == command.status_ok) &&
           answers(command, reply);
}

// Reads the reply to the output report into the input report. While replies
// to earlier requests are still due, a report is read into scratch space
// first: one that does not answer the request is such a leftover, dropped
// while the read goes on for the rest of its time; any other is copied into
// the input report.
bool receive_reply(const UsbCommand& command, bool* silent)
{
    uint8_t* input = g_usb.input_report.data();
    if (g_usb.leftovers.due == 0)
        return hid_receive(input, kHidReadTimeoutMs, silent);
    static std::vector<uint8_t> scratch;
    scratch.resize(g_usb.input_report.size());
    const auto start = std::chrono::steady_clock::now();
    for (int left = kHidReadTimeoutMs, dropped = 0;; ++dropped) {
        uint8_t* into = g_usb.leftovers.due > 0 ? scratch.data() : input;
        if (!hid_receive(into, left, silent)) {
            // A device that sent leftovers has not gone silent.
            if (silent && dropped > 0)
                *silent = false;
            return false;
        }
        if (into == input)
            return true;
        if (answers(command, into)) {
            std::memcpy(input, into, scratch.size());
            return true;
        }
        g_usb.leftovers.take(1);
        left = wait_left_ms(start, kHidReadTimeoutMs);
    }
}
} // namespace

bool usb_exchange(const UsbCommand& command, unsigned where)
{
    bool refused_before = false;
    int silent_reads = 0;
    // Replies due to this exchange's requests: one per send, less those that came.
    int sends = 0, answered = 0;
    for (int attempt = 0; attempt < command.attempts; ++attempt) {
        if (attempt > 0)
            console_retry(attempt + 1, command.attempts);
        if (command.pause_ms > 0)
            sleep_ms(command.pause_ms);
        if (g_usb.discard_queued || attempt > 0)
            g_usb.leftovers.take(hid_flush());
        g_usb.discard_queued = true;
        bool silent = false;
        const bool sent = hid_send();
        sends += sent;
        if (!sent || !receive_reply(command, &silent)) {
            console_log("%s", command.exchange_failed);
            silent_reads = silent ? silent_reads + 1 : 0;
            if (silent_reads == kUsbSilentReads)
                break;
            continue;
        }
        silent_reads = 0;
        if (accepted(command, g_usb.input_report.data())) {
            if (refused_before && command.retried_line)
                console_log("Retried successfully\n");
            g_usb.discard_queued = attempt > 0;
            g_usb.leftovers.expect(sends - answered - 1);
            return true;
        }
        answered += answers(command, g_usb.input_report.data());
        console_log(command.refused, g_usb.input_report[size_t(command.status_offset)], where);
        refused_before = true;
    }
    g_usb.leftovers.expect(sends - answered);
    if (command.timed_out_line)
        console_log("Timed out or something\n");
    return false;
}
