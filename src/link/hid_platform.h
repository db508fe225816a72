#pragma once

// What the tool needs from the system's HID access. One implementation per
// platform is linked into the executable (hidraw on Linux); tests link a fake.

#include <cstdint>
#include <string>
#include <vector>

struct HidInterface {
    std::string path;
    uint16_t usage_page = 0; // of the top-level collection
    uint16_t usage = 0;
    // Bytes per report as Windows counts them: the largest report of the type
    // over all report IDs plus the report-ID byte; 0 when the type has none.
    int input_length = 0;
    int output_length = 0;
    int feature_length = 0;
    // Where the interface's USB device is plugged in; it survives the device's
    // re-enumeration on the same port. Empty when unknown.
    std::string location;
};

// The HID interfaces present, in the platform's order. Interfaces whose
// details cannot be read are left out.
std::vector<HidInterface> hid_platform_list();

// The product string as UTF-16 code units, without a terminator.
bool hid_platform_product(const std::string& path, std::u16string& units);

// An interface opened for synchronous report transfer.
struct HidDevice;

// Null when the interface cannot be opened for reading and writing.
HidDevice* hid_platform_open(const std::string& path);
void hid_platform_close(HidDevice* device);

// Sends one output report, byte 0 being the report ID. False when the system
// refused the write; otherwise `written` holds the bytes it took.
bool hid_platform_write(HidDevice* device, const uint8_t* report, int length, int* written);

// Receives the next input report with its report-ID byte first. False on an
// error, or when no report arrived within `timeout_ms`.
bool hid_platform_read(HidDevice* device, uint8_t* report, int length, int* read, int timeout_ms);

// The devices a lock against a second tool on a USB controller is taken
// within: one location of them, or all of them when the location is unknown
// (a controller takes another path when it comes back in its bootloader).
std::string hid_platform_lock_scope();

// Throws away, without waiting, every input report already received; returns
// how many there were, or 0 where the platform does not tell.
int hid_platform_flush(HidDevice* device);
