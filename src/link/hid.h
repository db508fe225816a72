#pragma once

#include <cstdint>
#include <vector>

// The HID device table and the one open USB device with its report buffers.
// Byte 0 of every report is the report ID (always 0); requests write only
// their own bytes from byte 1 on and the output report is never cleared.

constexpr int kHidTableCapacity = 10;

struct UsbLink {
    bool open = false;
    int input_length = 0;
    int output_length = 0;
    int feature_length = 0;
    std::vector<uint8_t> input_report;
    std::vector<uint8_t> output_report;
};

extern UsbLink g_usb;

void hid_reset();
int hid_enumerate();
bool hid_product_name(int index, char* destination, int max_units);
bool hid_open(int index);
int hid_input_length(int index);
int hid_output_length(int index);
int hid_feature_length(int index);
bool hid_write_report(const uint8_t* source, int length, int* written);
bool hid_read_report(uint8_t* destination, int length, int* read);
// One whole output report written, one whole input report read.
bool hid_exchange();
