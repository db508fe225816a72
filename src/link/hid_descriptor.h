#pragma once

// HID report descriptors: what an interface is and how long its reports are.

#include <cstddef>
#include <cstdint>

struct HidDescriptorSummary {
    uint16_t usage_page = 0; // of the first top-level collection
    uint16_t usage = 0;
    bool uses_report_ids = false;
    // Per report type, the largest report over all report IDs in bytes, plus
    // one for the report-ID byte; 0 when the descriptor has no such report.
    // The whole descriptor counts, also further top-level collections.
    int input_length = 0;
    int output_length = 0;
    int feature_length = 0;
};

// Parses a report descriptor. False when it is malformed (truncated item,
// unbalanced collection or push/pop, no collection at all, a report longer
// than 65,534 bytes); `summary` is then unspecified.
bool hid_descriptor_parse(const uint8_t* data, size_t length, HidDescriptorSummary* summary);
