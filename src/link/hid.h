#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/sent_requests.h"

// The HID device table and the one open USB device with its report buffers.
// Byte 0 of every report is the report ID (always 0); requests write only
// their own bytes from byte 1 on and the output report is never cleared.

constexpr int kHidTableCapacity = 10;
constexpr uint16_t kHidUsagePage = 0xFF00;
constexpr uint16_t kHidUsage = 0x0001;
// A device that stops answering must not hold the tool for ever.
constexpr int kHidReadTimeoutMs = 5000;

struct HidDevice;
struct UsbCommand;

struct UsbLink {
    bool open = false;
    HidDevice* device = nullptr;
    std::string path; // of the open device
    std::string location; // of the open device; empty when unknown
    int input_length = 0;
    int output_length = 0;
    int feature_length = 0;
    std::vector<uint8_t> input_report;
    std::vector<uint8_t> output_report;
    // Set after an exchange that saw anything but one accepted reply.
    bool discard_queued = false;
    SentRequests<UsbCommand> sent;
};

extern UsbLink g_usb;

void hid_reset();
int hid_enumerate();
// The entry's path; null for entries at or beyond the count.
const char* hid_path(int index);
// Where the entry's device is plugged in; empty when unknown.
std::string hid_location(int index);
bool hid_product_name(int index, char* destination, int max_units);
bool hid_open(int index);
int hid_input_length(int index);
int hid_output_length(int index);
int hid_feature_length(int index);
bool hid_write_report(const uint8_t* source, int length, int* written);
bool hid_read_report(uint8_t* destination, int length, int* read,
                     int timeout_ms = kHidReadTimeoutMs);
// The two halves of an exchange, each with its failure lines: one whole
// output report written; one whole input report read into `input` (a buffer
// of the input report's length) within `timeout_ms`. `silent` (if given)
// tells whether the read found no report at all.
bool hid_send();
bool hid_receive(uint8_t* input, int timeout_ms, bool* silent = nullptr);
// Throws away the input reports already received from the open device;
// returns how many there were where the platform tells.
int hid_flush();

// Whether the open device's reports can carry `purpose`: output reports of at
// least `min_output` and input reports of at least `min_input` bytes. Prints
// a refusal naming the purpose when not.
bool hid_reports_fit(int min_output, int min_input, const char* purpose);
