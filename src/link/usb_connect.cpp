#include <algorithm>
#include <cstring>
#include <string>

#include "cli/console.h"
#include "link/hid.h"
#include "link/link_state.h"
#include "link/usb.h"

namespace {

constexpr const char* kBootloaderName = "UlvarkBootLoader";
constexpr const char* kMakerPrefix = "Ulvark";
constexpr size_t kIdentificationMax = 255;
constexpr int kNameBufferSize = 256;

// The text after "usb:", cut to 255 characters; empty without one.
std::string identification_of(const char* target)
{
    if (std::strlen(target) > 4 && target[3] == ':')
        return std::string(target + 4).substr(0, kIdentificationMax);
    return {};
}

// The first entry that is the bootloader, is named by the identification
// string, or (without one) carries the maker's prefix; -1 when none.
int choose_device(int count, const std::string& identification)
{
    char name[kNameBufferSize];
    for (int i = 0; i < count; ++i) {
        if (!hid_product_name(i, name, kNameBufferSize)) {
            console_log("No device name for %d\n", i);
            continue;
        }
        console_log("Dev %d name '%s'\n", i, name);
        if (std::strcmp(name, kBootloaderName) == 0) {
            console_log("Found device %d already in boot loader mode\n", i);
            return i;
        }
        if (!identification.empty()) {
            if (identification == name) {
                console_log("Matched device %d\n", i);
                return i;
            }
        } else if (std::strncmp(name, kMakerPrefix, std::strlen(kMakerPrefix)) == 0) {
            console_log("Picking device %d\n", i);
            return i;
        }
    }
    return -1;
}

} // namespace

void usb_take_lengths(int index)
{
    g_usb.input_length = std::max(0, hid_input_length(index));
    g_usb.output_length = std::max(0, hid_output_length(index));
    g_usb.feature_length = std::max(0, hid_feature_length(index));
    // Resizing keeps what the buffers hold; new bytes are zero.
    g_usb.input_report.resize(size_t(g_usb.input_length), 0);
    g_usb.output_report.resize(size_t(g_usb.output_length), 0);
}

bool usb_connect(const char* target)
{
    console_log("Initializing HID\n");
    g_link.kind = LinkKind::usb;
    hid_reset();
    console_log("Connecting HID\n");
    const int count = hid_enumerate();
    console_log("Found %d devices\n", count);

    const int chosen = choose_device(count, identification_of(target));
    if (count == 0)
        return false;
    if (chosen < 0) {
        console_log("Target not found\n");
        return false;
    }
    console_log("Connecting device %d\n", chosen);
    if (!hid_open(chosen)) {
        console_log("Error connecting device\n");
        return false;
    }
    console_log("Successfully opened device\n");
    g_usb.input_report.clear();
    g_usb.output_report.clear();
    usb_take_lengths(chosen);
    console_log("Report sizes computed at %d %d %d\n", g_usb.input_length, g_usb.output_length,
                g_usb.feature_length);
    console_log("freed\n");
    console_log("Allocd\n");
    return true;
}
