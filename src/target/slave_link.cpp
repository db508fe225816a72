/*
 * Drives the slave link through USB HID reports: a start handshake, then writes split into chunks.
 * Each request is built in g_usb.output_report and sent with hid_exchange. The reply in
 * g_usb.input_report is judged by its status byte and by its echo of the request bytes. Each chunk
 * takes two phases, first 'SLW' until accepted and then 'SLQ' until ready, and each phase is
 * retried after a pause.
 */
#include "target/slave_link.h"

#include <algorithm>
#include <cstring>

#include "cli/console.h"
#include "link/hid.h"
#include "link/net_platform.h"
#include "link/wire.h"

namespace {

// Start attempts are retried without a pause. Chunk attempts bound each phase separately.
constexpr int kStartAttempts = 500;
constexpr int kChunkAttempts = 100;

// A reply with the wanted status that echoes request bytes 1 .. echo_end-1.
bool confirmed(uint8_t status, int echo_end)
{
    // Bytes 1 to 3 hold the command letters, byte 4 the count and bytes 5 to 8 the address. An
    // echo_end of 9 therefore checks all of these, and 4 checks only the letters.
    const uint8_t* reply = g_usb.input_report.data();
    return reply[kSlaveStatus] == status &&
           std::memcmp(reply + 1, g_usb.output_report.data() + 1, size_t(echo_end - 1)) == 0;
}

// One phase of a chunk: the request in the output report sent until it is
// confirmed, each attempt after a 10 ms pause.
bool chunk_phase(uint8_t status, int echo_end)
{
    bool retried = false;
    for (int attempt = 0; attempt < kChunkAttempts; ++attempt) {
        // The pause comes before every attempt, including the first.
        sleep_ms(kSlavePauseMs);
        if (!hid_exchange()) {
            console_log("Failed to exchange data\n");
            continue;
        }
        if (confirmed(status, echo_end)) {
            if (retried)
                console_log("Retried successfully\n");
            return true;
        }
        console_log("Warning, return code %d Retrying.\n", g_usb.input_report[kSlaveStatus]);
        retried = true;
    }
    console_log("Timed out or something\n");
    return false;
}

} // namespace

bool slave_link_fits() { return hid_reports_fit(kSlaveMinOutput, kSlaveMinInput, "the slave link"); }

bool slave_link_start()
{
    if (!slave_link_fits())
        return false;
    // The command is written once. Every retry resends the same report, whose bytes 1 to 8 the
    // reply must echo.
    put_text(g_usb.output_report.data() + 1, "SLS");
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        if (!hid_exchange()) {
            console_log("Failed to exchange data\n");
            continue;
        }
        if (confirmed(kSlaveReady, 9))
            return true;
        console_log("Error, return code %d Retrying.\n", g_usb.input_report[kSlaveStatus]);
    }
    console_log("Timed out or something\n");
    return false;
}

bool slave_link_write(uint32_t address, const uint8_t* source, int32_t size)
{
    console_log("Writing %d bytes to address %x\n", size, unsigned(address));
    // An empty write skips the fit check, sends nothing and returns true.
    if (size > 0 && !slave_link_fits())
        return false;
    uint8_t* request = g_usb.output_report.data();
    for (int32_t offset = 0; offset < size;) {
        // n must fit in byte 4. For example, a write of 2·kSlaveChunk+1 bytes takes three chunks,
        // the last holding one byte.
        const int32_t n = std::min<int32_t>(kSlaveChunk, size - offset);
        put_text(request + 1, "SLW");
        request[4] = uint8_t(n);
        // The address advances by offset, so consecutive chunks land next to each other.
        put_u32(request + 5, address + uint32_t(offset));
        std::memcpy(request + 9, source + offset, size_t(n));
        if (!chunk_phase(kSlaveAccepted, 9))
            return false;
        // Only the letters change. The count, address and data stay in the report, but the reply
        // is checked against the letters alone.
        put_text(request + 1, "SLQ");
        if (!chunk_phase(kSlaveReady, 4))
            return false;
        offset += n;
    }
    return true;
}
