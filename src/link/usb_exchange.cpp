#include "link/usb_exchange.h"

#include <algorithm>
#include <chrono>
#include <cstring>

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
bool accepted(const UsbCommand& command, const uint8_t* request, const uint8_t* reply)
{
    return (command.status_offset < 0 || reply[command.status_offset] == command.status_ok) &&
           std::memcmp(reply + 1, request + 1, size_t(command.echo_end - 1)) == 0;
}

bool accepted(const UsbCommand& command, const uint8_t* reply)
{
    return accepted(command, g_usb.output_report.data(), reply);
}

// Whether the input report answers a request sent earlier in this run: a
// copy of a reply already had, or of one to a resend.
bool answers_earlier_request(const uint8_t* reply)
{
    return g_usb.sent.any([reply](const UsbCommand& command, const uint8_t* request) {
        return accepted(command, request, reply);
    });
}

// Reads the reply to the output report into the input report. One that
// answers an earlier request instead is dropped, and the read goes on for the
// rest of its time.
bool receive_reply(const UsbCommand& command, bool* silent)
{
    uint8_t* input = g_usb.input_report.data();
    const auto start = std::chrono::steady_clock::now();
    for (int left = kHidReadTimeoutMs, dropped = 0;; ++dropped) {
        if (!hid_receive(input, left, silent)) {
            // A device that sent copies has not gone silent.
            if (silent && dropped > 0)
                *silent = false;
            return false;
        }
        if (accepted(command, input) || !answers_earlier_request(input))
            return true;
        left = wait_left_ms(start, kHidReadTimeoutMs);
    }
}

// Before a resend, the reports already received go, one at a time: true, with
// the report in the input report, when one of them is the reply to the
// request's earlier attempt, which makes the resend needless.
bool queued_reply(const UsbCommand& command)
{
    uint8_t* input = g_usb.input_report.data();
    const int length = int(g_usb.input_report.size());
    int count = 0;
    while (hid_read_report(input, length, &count, 0))
        if (count == length && accepted(command, input))
            return true;
    return false;
}

bool attempt_exchange(const UsbCommand& command, unsigned where)
{
    bool refused_before = false;
    int silent_reads = 0;
    for (int attempt = 0; attempt < command.attempts; ++attempt) {
        if (attempt == 0 || !queued_reply(command)) {
            if (attempt > 0)
                console_retry(attempt + 1, command.attempts);
            if (command.pause_ms > 0)
                sleep_ms(command.pause_ms);
            if (g_usb.discard_queued && attempt == 0)
                hid_flush();
            g_usb.discard_queued = true;
            bool silent = false;
            if (!hid_send() || !receive_reply(command, &silent)) {
                console_log("%s", command.exchange_failed);
                silent_reads = silent ? silent_reads + 1 : 0;
                if (silent_reads == kUsbSilentReads)
                    break;
                continue;
            }
        }
        silent_reads = 0;
        if (accepted(command, g_usb.input_report.data())) {
            if (refused_before && command.retried_line)
                console_log("Retried successfully\n");
            g_usb.discard_queued = attempt > 0;
            return true;
        }
        console_log(command.refused, g_usb.input_report[size_t(command.status_offset)], where);
        refused_before = true;
    }
    if (command.timed_out_line)
        console_log("Timed out or something\n");
    return false;
}
} // namespace

bool usb_exchange(const UsbCommand& command, std::initializer_list<ReportBytes> request,
                  unsigned where, std::span<const uint8_t>* reply)
{
    std::vector<uint8_t>& report = g_usb.output_report;
    for (const ReportBytes& field : request)
        if (field.at < report.size())
            std::copy_n(field.bytes.begin(), std::min(field.bytes.size(), report.size() - field.at),
                        report.begin() + ptrdiff_t(field.at));
    const bool done = attempt_exchange(command, where);
    if (done && reply)
        *reply = g_usb.input_report;
    g_usb.sent.note(command, g_usb.output_report.data(), g_usb.output_report.size());
    return done;
}
