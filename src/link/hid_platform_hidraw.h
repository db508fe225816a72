#pragma once

// The hidraw implementation of the HID platform layer with its sysfs class
// directory and device directory as parameters, so it can run on a tree of
// plain files as well as on the system's /sys/class/hidraw and /dev.

#include <string>
#include <vector>

#include "link/hid_platform.h"

struct HidrawRoots {
    std::string sys_class = "/sys/class/hidraw";
    std::string dev = "/dev";
};

std::vector<HidInterface> hidraw_list(const HidrawRoots& roots);
bool hidraw_product(const HidrawRoots& roots, const std::string& path, std::u16string& units);
HidDevice* hidraw_open(const HidrawRoots& roots, const std::string& path);

// UTF-8 text (as sysfs holds USB strings) to UTF-16 code units; malformed
// sequences become U+FFFD.
std::u16string utf8_to_utf16(const std::string& text);
