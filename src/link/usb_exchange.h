#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

// Bytes a request sets in the output report, from report byte `at` on. The
// report is never cleared: its other bytes keep what earlier requests left
// there, go out again, and some are compared with the reply.
struct ReportBytes {
    size_t at;
    std::span<const uint8_t> bytes;
};

// What a USB reply must hold to answer the request in the output report:
// bytes 1 .. echo_end-1 echoed and the wanted status byte.
struct UsbCommand {
    int echo_end = 1; // 1: nothing echoed
    int status_offset = 0; // -1: any status
    uint8_t status_ok = 1;
    int attempts = 5;
    int pause_ms = 0; // before every attempt
    const char* exchange_failed = "Failed to exchange data\n";
    // printf format given the return code, then the caller's `where`.
    const char* refused = "";
    bool retried_line = false; // "Retried successfully\n" after a refusal
    bool timed_out_line = true; // "Timed out or something\n" when the attempts run out
};

// The catalogue of USB requests.
namespace usb_cmd {
extern const UsbCommand reboot;      // RB: whatever comes back
extern const UsbCommand memory;      // MW, MR
extern const UsbCommand flash_burn;  // FL
extern const UsbCommand slave_start; // SLS
extern const UsbCommand slave_write; // SLW
extern const UsbCommand slave_query; // SLQ
extern const UsbCommand slave_burn;  // SLF
} // namespace usb_cmd

// A device that answers nothing for this many reads in a row has gone.
constexpr int kUsbSilentReads = 3;

// Writes `request` into the output report, sends the report and reads
// replies until one passes the command's test, up to its attempts; `where`
// (an address or a bank) goes into the refusal line. On success `reply` (if
// given) views the accepted input report, until the next exchange. On failure
// "Timed out or something\n" has been printed (unless the command leaves it
// out).
//
// As on the network, a report that answers an earlier request of the run is
// dropped at no attempt, and whatever an exchange saw besides one accepted
// reply may have left reports queued: they are discarded before the next
// request, and before a resend, where the reply to the earlier attempt is
// taken from among them instead of resending.
bool usb_exchange(const UsbCommand& command, std::initializer_list<ReportBytes> request,
                  unsigned where = 0, std::span<const uint8_t>* reply = nullptr);
