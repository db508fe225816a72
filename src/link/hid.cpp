/*
 * Keeps a table of up to kHidTableCapacity HID interfaces that carry the vendor usage page and
 * usage, filled by hid_enumerate from the platform listing and queried by index. hid_open turns
 * one entry into the single open device in g_usb and resets that device's exchange state. The
 * report read and write calls, hid_send, hid_receive and hid_flush all act on g_usb.device.
 * hid_send and hid_receive move whole reports whose lengths come from g_usb's report buffers,
 * which are sized outside this code.
 */
#include "link/hid.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/console.h"
#include "link/hid_platform.h"

UsbLink g_usb;

namespace {

// An empty path marks a cleared slot: hid_reset drops only the path, so the location and lengths
// stay behind.
struct HidEntry {
    std::optional<std::string> path;
    std::string location;
    int input_length = 0;
    int output_length = 0;
    int feature_length = 0;
};

struct HidTable {
    int count = 0;
    std::array<HidEntry, kHidTableCapacity> entries;
};

HidTable g_table;

// Only entries below the count are live; this guards the path and location lookups.
bool valid_index(int index) { return index >= 0 && index < g_table.count; }

// Lengths of entries beyond the count are stale but never out of range.
const HidEntry& entry_at(int index)
{
    // Indices outside the array get this entry, so the length queries return 0 rather than reading
    // out of bounds.
    static const HidEntry none;
    return index >= 0 && index < kHidTableCapacity ? g_table.entries[size_t(index)] : none;
}

} // namespace

void hid_reset()
{
    g_table.count = 0;
    for (HidEntry& entry : g_table.entries)
        entry.path.reset();
}

int hid_enumerate()
{
    // The platform is listed before the table is cleared; every matching interface then fills the
    // next slot.
    const std::vector<HidInterface> interfaces = hid_platform_list();
    hid_reset();
    for (const HidInterface& found : interfaces) {
        if (found.usage_page != kHidUsagePage || found.usage != kHidUsage)
            continue;
        HidEntry& entry = g_table.entries[size_t(g_table.count)];
        entry.path = found.path;
        entry.location = found.location;
        entry.input_length = found.input_length;
        entry.output_length = found.output_length;
        entry.feature_length = found.feature_length;
        // Filling stops at capacity, so later matching interfaces are ignored and the index at the
        // top of the loop never leaves the array.
        if (++g_table.count == kHidTableCapacity)
            break;
    }
    return g_table.count;
}

const char* hid_path(int index)
{
    if (!valid_index(index) || !g_table.entries[size_t(index)].path)
        return nullptr;
    return g_table.entries[size_t(index)].path->c_str();
}

std::string hid_location(int index)
{
    return valid_index(index) ? g_table.entries[size_t(index)].location : std::string();
}

bool hid_product_name(int index, char* destination, int max_units)
{
    constexpr int kProductUnits = 128; // a 256-byte product string buffer
    const char* path = hid_path(index);
    std::u16string units;
    if (path == nullptr || max_units < 1 || !hid_platform_product(path, units))
        return false;
    // Low byte of each code unit, no code-page conversion; always terminated.
    const int limit = std::min(max_units, kProductUnits) - 1;
    int i = 0;
    for (; i < limit && i < int(units.size()) && units[size_t(i)] != 0; ++i)
        destination[i] = char(units[size_t(i)] & 0xFF);
    destination[i] = '\0';
    return true;
}

bool hid_open(int index)
{
    // Any open device is closed first, so a failed open leaves g_usb with no device.
    hid_platform_close(g_usb.device);
    g_usb.device = nullptr;
    g_usb.open = false;
    const char* path = hid_path(index);
    if (path == nullptr)
        return false;
    g_usb.device = hid_platform_open(path);
    if (g_usb.device == nullptr)
        return false;
    g_usb.path = path;
    g_usb.location = g_table.entries[size_t(index)].location;
    g_usb.open = true;
    // A newly opened device starts with no pending discard and no sent history, so earlier
    // requests are never matched against its replies.
    g_usb.discard_queued = false;
    g_usb.sent.clear();
    return true;
}

int hid_input_length(int index) { return entry_at(index).input_length; }
int hid_output_length(int index) { return entry_at(index).output_length; }
int hid_feature_length(int index) { return entry_at(index).feature_length; }

bool hid_write_report(const uint8_t* source, int length, int* written)
{
    *written = 0;
    return g_usb.device != nullptr && hid_platform_write(g_usb.device, source, length, written);
}

bool hid_read_report(uint8_t* destination, int length, int* read, int timeout_ms)
{
    *read = 0;
    // Held console lines go out first, because the read can block for up to timeout_ms.
    console_before_wait(); // a report may take up to the read limit
    return g_usb.device != nullptr &&
           hid_platform_read(g_usb.device, destination, length, read, timeout_ms);
}

bool hid_send()
{
    const int out_length = int(g_usb.output_report.size());
    int count = 0;
    if (!hid_write_report(g_usb.output_report.data(), out_length, &count)) {
        console_log("Error writing\n");
        return false;
    }
    // A short write counts as a failure, as does a short read below.
    if (count != out_length) {
        console_log("cnt != OutReportSz, %d vs %d\n", count, out_length);
        return false;
    }
    return true;
}

bool hid_receive(uint8_t* input, int timeout_ms, bool* silent)
{
    // silent becomes true only when the read itself fails; a short report is a failure but not
    // silence.
    if (silent)
        *silent = false;
    const int in_length = int(g_usb.input_report.size());
    int count = 0;
    if (!hid_read_report(input, in_length, &count, timeout_ms)) {
        if (silent)
            *silent = true;
        console_log("Error reading\n");
        return false;
    }
    if (count != in_length) {
        console_log("cnt != InReportSz, %d vs %d\n", count, in_length);
        return false;
    }
    return true;
}

int hid_flush() { return g_usb.device != nullptr ? hid_platform_flush(g_usb.device) : 0; }

// For example, the USB reboot asks for 3 output bytes and 0 input bytes.
bool hid_reports_fit(int min_output, int min_input, const char* purpose)
{
    const int out_length = int(g_usb.output_report.size());
    const int in_length = int(g_usb.input_report.size());
    if (out_length >= min_output && in_length >= min_input)
        return true;
    console_log("USB reports too small for %s: output %d, input %d bytes\n", purpose, out_length,
                in_length);
    return false;
}
