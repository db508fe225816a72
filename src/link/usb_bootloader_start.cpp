#include "link/usb_bootloader_start.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/console.h"
#include "base/sleep.h"
#include "link/hid.h"
#include "link/usb_connect.h"

namespace {

constexpr std::string_view kStartRequest = "U!STARTBOOTLOADER";
constexpr int kPasses = 3;
constexpr int kPassPauseMs = 1500;
constexpr int kNameBufferSize = 256;

constexpr int kNone = -1;
constexpr int kOpenDevice = -2;
constexpr int kAmbiguous = -3;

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

// Which of the bootloader devices is the controller the start went to: the
// one at the opened device's location; where that is unknown, the only one
// that was not there before. Never another controller's.
int started_controller(const std::vector<int>& bootloaders)
{
    const std::string& location = g_usb.location;
    std::vector<int> fresh;
    for (int i : bootloaders) {
        const std::string path = hid_path(i);
        if (!location.empty()) {
            if (hid_location(i) == location)
                return g_usb.open && path == g_usb.path ? kOpenDevice : i;
            continue;
        }
        if (g_usb.open && path == g_usb.path)
            return kOpenDevice;
        const std::vector<std::string>& before = usb_bootloaders_at_connect();
        if (std::find(before.begin(), before.end(), path) == before.end())
            fresh.push_back(i);
    }
    if (fresh.size() > 1)
        return kAmbiguous; // no later pass can tell them apart
    return fresh.empty() ? kNone : fresh[0];
}

} // namespace

bool usb_bootloader_start()
{
    if (!hid_reports_fit(int(1 + kStartRequest.size()), 0, "the bootloader start"))
        return false;
    put_text(g_usb.output_report.data() + 1, kStartRequest);
    const int out_length = int(g_usb.output_report.size());
    char name[kNameBufferSize];
    bool others_seen = false; // bootloader devices that are not the started controller
    for (int pass = 0; pass < kPasses; ++pass) {
        int written = 0;
        if (!hid_write_report(g_usb.output_report.data(), out_length, &written))
            console_log("Write not acknowledged\n");
        if (written != out_length)
            console_log("cnt != OutReportSz, %d vs %d\n", written, out_length);
        sleep_ms(kPassPauseMs);
        const int count = hid_enumerate();
        console_log("Found %d devices\n", count);
        std::vector<int> bootloaders;
        for (int i = 0; i < count; ++i) {
            if (!hid_product_name(i, name, kNameBufferSize)) {
                console_log("No device name for %d\n", i);
                continue;
            }
            console_log("Dev %d name %s\n", i, name);
            if (std::strcmp(name, kBootloaderName) == 0)
                bootloaders.push_back(i);
        }
        const int started = started_controller(bootloaders);
        if (started == kNone || started == kAmbiguous) {
            others_seen = others_seen || !bootloaders.empty();
            if (started == kAmbiguous)
                break;
            continue;
        }
        if (started != kOpenDevice && !follow_bootloader(started))
            return false;
        console_log("Successfully started loader\n");
        return true;
    }
    if (others_seen)
        console_log("Cannot tell which device is the controller that was started\n");
    return false;
}
