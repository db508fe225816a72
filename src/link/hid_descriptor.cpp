/*
 * Walks a HID report descriptor item by item to find the usage page and usage of its first
 * top-level collection and the longest input, output and feature reports. Short items are decoded
 * from their prefix byte into a data size, type and tag; long items are skipped. Global items
 * update the current state, which push and pop save and restore. Each main report item adds size
 * times count bits to its kind's total for the current report ID. Truncated items, bad IDs, stack
 * misuse, unbalanced collections, a missing top collection and an oversized report all make
 * parsing fail.
 */
#include "link/hid_descriptor.h"

#include <array>

namespace {

enum ItemType { kMain = 0, kGlobal = 1, kLocal = 2 };

enum MainTag { kInput = 8, kOutput = 9, kCollection = 10, kFeature = 11, kEndCollection = 12 };
enum GlobalTag { kUsagePage = 0, kReportSize = 7, kReportId = 8, kReportCount = 9, kPush = 10, kPop = 11 };
enum LocalTag { kUsage = 0 };

// A report length plus its ID byte must fit 16 bits: 65534 + 1 = 65535.
constexpr uint64_t kMaxReportBytes = 65534; // the length plus its ID byte must fit 16 bits
constexpr size_t kGlobalStackDepth = 8;

struct Globals {
    uint32_t usage_page = 0;
    uint32_t report_size = 0;
    uint32_t report_count = 0;
    uint32_t report_id = 0;
};

// Bits per report ID, for input, output and feature reports.
using ReportBits = std::array<std::array<uint64_t, 256>, 3>;

// Takes the largest bit total over all IDs, rounds it up to bytes and adds the ID byte; for
// example, 63 bits gives 8 + 1 = 9. A kind with no bits gives 0. too_long is only ever set, so one
// flag gathers all three kinds.
int report_length(const std::array<uint64_t, 256>& bits, bool* too_long)
{
    uint64_t largest = 0;
    for (uint64_t b : bits)
        largest = b > largest ? b : largest;
    const uint64_t bytes = (largest + 7) / 8;
    if (bytes > kMaxReportBytes)
        *too_long = true;
    return bytes == 0 ? 0 : int(bytes + 1);
}

} // namespace

bool hid_descriptor_parse(const uint8_t* data, size_t length, HidDescriptorSummary* summary)
{
    *summary = HidDescriptorSummary{};
    // Size code 3 means four data bytes.
    static constexpr uint8_t kDataSize[4] = {0, 1, 2, 4};
    Globals globals;
    std::array<Globals, kGlobalStackDepth> stack;
    size_t stack_used = 0;
    bool have_usage = false;
    uint32_t first_usage = 0;
    bool first_usage_extended = false;
    bool have_top = false;
    size_t depth = 0;
    ReportBits bits{};

    size_t i = 0;
    while (i < length) {
        const uint8_t prefix = data[i];
        if (prefix == 0xFE) { // long item: size byte, tag byte, data; carries nothing we use
            // Testing length - i < 3 first keeps the second subtraction from wrapping.
            if (length - i < 3 || length - i - 3 < data[i + 1])
                return false;
            i += 3 + size_t(data[i + 1]);
            continue;
        }
        const size_t size = kDataSize[prefix & 3];
        // i < length holds here, so length - i - 1 cannot wrap.
        if (length - i - 1 < size)
            return false;
        uint32_t value = 0;
        for (size_t k = 0; k < size; ++k)
            value |= uint32_t(data[i + 1 + k]) << (8 * k);
        const int type = (prefix >> 2) & 3;
        const int tag = prefix >> 4;
        i += 1 + size;

        if (type == kGlobal) {
            switch (tag) {
            case kUsagePage: globals.usage_page = value; break;
            case kReportSize: globals.report_size = value; break;
            case kReportCount: globals.report_count = value; break;
            case kReportId:
                // The ID indexes a 256-entry array, so 0 and values above 255 are refused.
                if (value == 0 || value > 255)
                    return false;
                globals.report_id = value;
                summary->uses_report_ids = true;
                break;
            case kPush:
                if (stack_used == kGlobalStackDepth)
                    return false;
                stack[stack_used++] = globals;
                break;
            case kPop:
                if (stack_used == 0)
                    return false;
                globals = stack[--stack_used];
                break;
            default: break;
            }
        } else if (type == kLocal) {
            // Only the first Usage since the last main item is kept.
            if (tag == kUsage && !have_usage) {
                have_usage = true;
                first_usage = value;
                // A four-byte usage carries its own page in the high 16 bits; for example,
                // 0xFF000001 gives page 0xFF00 and usage 0x0001.
                first_usage_extended = size == 4;
            }
        } else if (type == kMain) {
            switch (tag) {
            case kInput:
            case kOutput:
            case kFeature: {
                const int kind = tag == kInput ? 0 : tag == kOutput ? 1 : 2;
                // Without Report ID items this is ID 0.
                uint64_t& total = bits[size_t(kind)][globals.report_id];
                total += uint64_t(globals.report_size) * globals.report_count;
                // The cap of 1048544 bits is still above 65534 * 8, so report_length still reports
                // the report as too long.
                if (total > kMaxReportBytes * 16) // far beyond any limit; keeps the sum bounded
                    total = kMaxReportBytes * 16;
                break;
            }
            case kCollection:
                // Only the first top-level collection supplies the summary's usage.
                if (depth == 0 && !have_top) {
                    have_top = true;
                    // The usage page in force at the main item completes a short usage.
                    const uint32_t page = first_usage_extended ? first_usage >> 16 : globals.usage_page;
                    summary->usage_page = uint16_t(page);
                    summary->usage = have_usage ? uint16_t(first_usage) : 0;
                }
                ++depth;
                break;
            case kEndCollection:
                if (depth == 0)
                    return false;
                --depth;
                break;
            default: break;
            }
            // Local state ends with every main item, collections included.
            have_usage = false;
            first_usage_extended = false;
        }
    }
    if (!have_top || depth != 0)
        return false;
    bool too_long = false;
    summary->input_length = report_length(bits[0], &too_long);
    summary->output_length = report_length(bits[1], &too_long);
    summary->feature_length = report_length(bits[2], &too_long);
    return !too_long;
}
