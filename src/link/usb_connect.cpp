#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"
#include "link/hid.h"
#include "link/hid_platform.h"
#include "link/usb_connect.h"

namespace {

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

std::vector<std::string> g_bootloaders_at_connect;

bool is_candidate(const std::string& name)
{
    return name.compare(0, std::strlen(kMakerPrefix), kMakerPrefix) == 0;
}

// Without an identification string, several controllers are refused with a
// list to choose from: taking whichever the system lists first would program
// a unit the user never meant.
void refuse_many(const std::vector<int>& candidates, const std::vector<std::optional<std::string>>& names)
{
    console_log("Found %d controllers; name one with usb:<product name>\n", int(candidates.size()));
    for (int i : candidates) {
        const std::string location = hid_location(i);
        if (location.empty())
            console_log("  %d '%s' at an unknown location\n", i, names[size_t(i)]->c_str());
        else
            console_log("  %d '%s' at %s\n", i, names[size_t(i)]->c_str(), location.c_str());
    }
}

struct Choice {
    int chosen = -1;
    // Every device whose name begins with the maker's prefix, the bootloader's included.
    std::vector<int> candidates;
    // Several candidates and no identification string to tell them apart.
    bool ambiguous = false;
};

// The device named by the identification string wherever it stands, else the
// only device in boot loader mode (the named controller left there by an
// earlier run); without one, the only controller present. No choice when
// none fits or when the choice is not the user's to leave to the tool.
Choice choose(const std::vector<std::optional<std::string>>& names, const std::string& identification)
{
    Choice choice;
    int named = -1;
    std::vector<int> bootloaders;
    for (int i = 0; i < int(names.size()); ++i) {
        if (!names[size_t(i)])
            continue;
        const std::string& name = *names[size_t(i)];
        if (name == kBootloaderName)
            bootloaders.push_back(i);
        if (named < 0 && !identification.empty() && identification == name)
            named = i;
        if (is_candidate(name))
            choice.candidates.push_back(i);
    }
    if (!identification.empty())
        choice.chosen = named >= 0 ? named : bootloaders.size() == 1 ? bootloaders[0] : -1;
    else if (choice.candidates.size() == 1)
        choice.chosen = choice.candidates[0];
    choice.ambiguous = identification.empty() && choice.candidates.size() > 1;
    return choice;
}

// Reads the names, chooses and says so; -1 when nothing is to be opened.
int choose_device(int count, const std::string& identification)
{
    std::vector<std::optional<std::string>> names(static_cast<size_t>(count));
    char name[kNameBufferSize];
    for (int i = 0; i < count; ++i) {
        if (!hid_product_name(i, name, kNameBufferSize))
            continue;
        names[size_t(i)] = name;
        if (names[size_t(i)] == kBootloaderName)
            g_bootloaders_at_connect.push_back(hid_path(i));
    }
    const Choice choice = choose(names, identification);
    const int chosen = choice.chosen;

    // The names as far as the search had to look.
    const int shown = chosen >= 0 ? chosen + 1 : count;
    for (int i = 0; i < shown; ++i) {
        if (names[size_t(i)])
            console_log("Dev %d name '%s'\n", i, names[size_t(i)]->c_str());
        else
            console_log("No device name for %d\n", i);
    }
    if (choice.ambiguous) {
        refuse_many(choice.candidates, names);
        return -1;
    }
    if (chosen < 0) {
        if (count == 0)
            return -1;
        console_log("Target not found\n");
        if (identification.empty())
            console_hint("Hint: no device is in its bootloader or has a name beginning with "
                         "'%s'. 'zevirez --list' shows the names.\n", kMakerPrefix);
        else
            console_hint("Hint: no device is named '%s' or is in its bootloader. "
                         "'zevirez --list' shows the names.\n", identification.c_str());
        return -1;
    }
    if (*names[size_t(chosen)] == kBootloaderName)
        console_log("Found device %d already in boot loader mode\n", chosen);
    else if (!identification.empty())
        console_log("Matched device %d\n", chosen);
    else
        console_log("Picking device %d\n", chosen);
    return chosen;
}

constexpr const char* kAccessHint =
    "Hint: this user may not open the controller's device node. Install the udev rule "
    "/usr/lib/udev/rules.d/70-zevirez.rules (it comes with the tool's package), then unplug and "
    "replug the controller; or run as root.\n";

} // namespace

const std::vector<std::string>& usb_bootloaders_at_connect() { return g_bootloaders_at_connect; }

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
    hid_reset();
    console_log("Connecting HID\n");
    const int count = hid_enumerate();
    console_log("Found %d devices\n", count);

    g_bootloaders_at_connect.clear();
    const int chosen = choose_device(count, identification_of(target));
    if (count == 0)
        console_hint("Hint: no USB controller is present (no HID device of the controllers' "
                     "vendor usage): check the cable and the controller's power. "
                     "'zevirez --list' shows what the tool sees.\n");
    if (chosen < 0)
        return false;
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
    // Fixed text that scripts match, spelling included.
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
    std::vector<std::optional<std::string>> names;
    for (const UsbListing& entry : listing)
        names.push_back(entry.named ? std::optional<std::string>(entry.name) : std::nullopt);
    const Choice choice = choose(names, {});
    return choice.ambiguous ? -2 : choice.chosen;
}

const char* usb_access_hint() { return kAccessHint; }
