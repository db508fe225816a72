#include <cstring>

#include "cli/console.h"
#include "link/hid.h"
#include "link/net_platform.h"
#include "link/usb.h"
#include "link/wire.h"

namespace {

constexpr std::string_view kStartRequest = "U!STARTBOOTLOADER";
constexpr const char* kBootloaderName = "UlvarkBootLoader";
constexpr int kPasses = 3;
constexpr int kPassPauseMs = 1500;
constexpr int kNameBufferSize = 256;

// A controller that re-enumerated as its bootloader has left the device opened
// at start-up behind: requests to that one can never succeed, so the
// bootloader device becomes the link.
bool follow_bootloader(int index)
{
    console_log("Connecting device %d\n", index);
    if (!hid_open(index)) {
        console_log("Error connecting device\n");
        return false;
    }
    console_log("Successfully opened device\n");
    usb_take_lengths(index);
    return true;
}

} // namespace

int usb_bootloader_start()
{
    if (!hid_reports_fit(int(1 + kStartRequest.size()), 0, "the bootloader start"))
        return 0;
    put_text(g_usb.output_report.data() + 1, kStartRequest);
    const int out_length = int(g_usb.output_report.size());
    char name[kNameBufferSize];
    for (int pass = 0; pass < kPasses; ++pass) {
        int written = 0;
        if (!hid_write_report(g_usb.output_report.data(), out_length, &written))
            console_log("Write not acknowledged\n");
        if (written != out_length)
            console_log("cnt != OutReportSz, %d vs %d\n", written, out_length);
        sleep_ms(kPassPauseMs);
        const int count = hid_enumerate();
        console_log("Found %d devices\n", count);
        int first_match = -1;
        bool open_device_matches = false;
        for (int i = 0; i < count; ++i) {
            if (!hid_product_name(i, name, kNameBufferSize)) {
                console_log("No device name for %d\n", i);
                continue;
            }
            console_log("Dev %d name %s\n", i, name);
            if (std::strcmp(name, kBootloaderName) != 0)
                continue;
            if (first_match < 0)
                first_match = i;
            if (g_usb.open && g_usb.path == hid_path(i))
                open_device_matches = true;
        }
        if (first_match < 0)
            continue;
        if (!open_device_matches && !follow_bootloader(first_match))
            return 0;
        console_log("Successfully started loader\n");
        return 1;
    }
    return 0;
}
