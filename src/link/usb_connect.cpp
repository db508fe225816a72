#include <algorithm>
#include <cstring>
#include <string>

#include "cli/console.h"
#include "link/hid.h"
#include "link/hid_platform.h"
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

enum class Fit { none, bootloader, matched, picked };

// Whether a device of this name is taken: the bootloader always, else the one
// the identification string names or (without one) one with the maker's prefix.
Fit name_fits(const char* name, const std::string& identification)
{
    if (std::strcmp(name, kBootloaderName) == 0)
        return Fit::bootloader;
    if (!identification.empty())
        return identification == name ? Fit::matched : Fit::none;
    return std::strncmp(name, kMakerPrefix, std::strlen(kMakerPrefix)) == 0 ? Fit::picked
                                                                             : Fit::none;
}

// The first entry whose name fits; -1 when none.
int choose_device(int count, const std::string& identification)
{
    char name[kNameBufferSize];
    for (int i = 0; i < count; ++i) {
        if (!hid_product_name(i, name, kNameBufferSize)) {
            console_log("No device name for %d\n", i);
            continue;
        }
        console_log("Dev %d name '%s'\n", i, name);
        switch (name_fits(name, identification)) {
        case Fit::bootloader:
            console_log("Found device %d already in boot loader mode\n", i);
            return i;
        case Fit::matched:
            console_log("Matched device %d\n", i);
            return i;
        case Fit::picked:
            console_log("Picking device %d\n", i);
            return i;
        case Fit::none:
            break;
        }
    }
    return -1;
}

constexpr const char* kAccessHint =
    "Hint: this user may not open the controller's device node. Install the udev rule "
    "/usr/lib/udev/rules.d/70-zevirez.rules (it comes with the tool's package), then unplug and "
    "replug the controller; or run as root.\n";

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

    const std::string identification = identification_of(target);
    const int chosen = choose_device(count, identification);
    if (count == 0) {
        console_hint("Hint: no USB controller is present (no HID device of the controllers' "
                     "vendor usage): check the cable and the controller's power. "
                     "'zevirez --list' shows what the tool sees.\n");
        return false;
    }
    if (chosen < 0) {
        console_log("Target not found\n");
        if (identification.empty())
            console_hint("Hint: no device is in its bootloader or has a name beginning with "
                         "'%s'. 'zevirez --list' shows the names.\n", kMakerPrefix);
        else
            console_hint("Hint: no device is named '%s' or is in its bootloader. "
                         "'zevirez --list' shows the names.\n", identification.c_str());
        return false;
    }
    console_log("Connecting device %d\n", chosen);
    if (!hid_open(chosen)) {
        console_log("Error connecting device\n");
        console_hint("%s", kAccessHint);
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

std::vector<UsbListing> usb_list()
{
    hid_reset();
    std::vector<UsbListing> listing;
    const int count = hid_enumerate();
    char name[kNameBufferSize];
    for (int i = 0; i < count; ++i) {
        UsbListing entry;
        entry.named = hid_product_name(i, name, kNameBufferSize);
        if (entry.named)
            entry.name = name;
        entry.location = hid_location(i);
        entry.path = hid_path(i);
        entry.input_length = hid_input_length(i);
        entry.output_length = hid_output_length(i);
        HidDevice* device = hid_platform_open(entry.path);
        entry.accessible = device != nullptr;
        hid_platform_close(device);
        listing.push_back(entry);
    }
    return listing;
}

int usb_would_choose(const std::vector<UsbListing>& listing)
{
    for (size_t i = 0; i < listing.size(); ++i)
        if (listing[i].named && name_fits(listing[i].name.c_str(), {}) != Fit::none)
            return int(i);
    return -1;
}

const char* usb_access_hint() { return kAccessHint; }
