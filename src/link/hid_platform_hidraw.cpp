// HID access through the kernel's hidraw driver: interfaces from sysfs, report
// transfer on /dev/hidrawN.
#include "link/hid_platform_hidraw.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "link/hid_descriptor.h"

namespace fs = std::filesystem;

// Made by hidraw_open around the descriptor it opened; hid_platform_close closes fd and then frees
// it.
struct HidDevice {
    int fd = -1;
    // hidraw drops the report-ID byte of input reports when the device has no
    // report IDs; callers expect it at byte 0 all the same.
    bool restore_report_id = true;
};

namespace {

constexpr size_t kMaxDescriptorSize = 4096; // the kernel's own limit
// Compared with the bus field of HID_ID in hidraw_product, which decides whether the USB product
// file is read.
constexpr unsigned kBusUsb = 3;
constexpr size_t kMaxUeventSize = 4096;      // sysfs gives at most a page

// At most `limit` bytes of the file. Plain stdio: the C++ streams would
// bring their locale machinery into every run of the tool.
bool read_whole(const fs::path& path, std::string& content, size_t limit)
{
    // One fread of up to `limit` bytes: a longer file yields its first `limit` bytes and still
    // succeeds.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    content.resize(limit);
    const size_t got = std::fread(content.data(), 1, limit, file);
    content.resize(got);
    const bool ok = !std::ferror(file);
    std::fclose(file);
    return ok;
}

// "hidraw12" -> 12; -1 for other names.
long node_number(const std::string& name)
{
    constexpr std::string_view prefix = "hidraw";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
        return -1;
    long number = 0;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        // Checked before each digit, so the value stays far inside long's range; "hidraw12" runs
        // 0, 1, 12, and "hidraw1a" gives -1.
        if (name[i] < '0' || name[i] > '9' || number > 1000000)
            return -1;
        number = number * 10 + (name[i] - '0');
    }
    return number;
}

// Read up to the kernel's limit and parsed; hidraw_list and hidraw_open both rely on it.
bool node_summary(const fs::path& node, HidDescriptorSummary* summary)
{
    std::string descriptor;
    if (!read_whole(node / "device" / "report_descriptor", descriptor, kMaxDescriptorSize))
        return false;
    return hid_descriptor_parse(reinterpret_cast<const uint8_t*>(descriptor.data()),
                                descriptor.size(), summary);
}

fs::path node_of(const HidrawRoots& roots, const std::string& path)
{
    // Only the file name counts: "/dev/hidraw3" maps to sys_class/hidraw3.
    return fs::path(roots.sys_class) / fs::path(path).filename();
}

// The value of KEY=value in a uevent file.
bool uevent_value(const fs::path& uevent, std::string_view key, std::string& value)
{
    std::string text;
    if (!read_whole(uevent, text, kMaxUeventSize))
        return false;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view line(text.data() + start, end - start);
        // The '=' must follow the key at once, so looking up HID_ID skips a HID_IDX= line; the
        // first matching line wins.
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
            line[key.size()] == '=') {
            value = std::string(line.substr(key.size() + 1));
            return true;
        }
        start = end + 1;
    }
    return false;
}

// HID_PHYS without its "/inputN" tail: the USB device's port path, shared by
// all its interfaces; empty when the HID core reports none.
std::string node_location(const fs::path& node)
{
    std::string phys;
    if (!uevent_value(node / "device" / "uevent", "HID_PHYS", phys))
        return {};
    // Only the last "/input" is cut; a value without one is kept whole.
    const size_t tail = phys.rfind("/input");
    if (tail != std::string::npos)
        phys.erase(tail);
    return phys;
}

} // namespace

std::u16string utf8_to_utf16(const std::string& text)
{
    std::u16string units;
    size_t i = 0;
    while (i < text.size()) {
        // The lead byte sets the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three,
        // 11110xxx four; any other lead keeps extra at 0.
        const auto lead = uint8_t(text[i]);
        uint32_t code = 0xFFFD;
        size_t extra = 0;
        uint32_t minimum = 0;
        if (lead < 0x80) {
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            code = lead & 0x1F, extra = 1, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            code = lead & 0x0F, extra = 2, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            code = lead & 0x07, extra = 3, minimum = 0x10000;
        }
        // Unless the sequence proves sound, only the lead byte is consumed, so each bad lead gives
        // one U+FFFD and decoding goes on at the next byte.
        size_t used = 1;
        if (extra > 0) {
            // All continuation bytes must lie inside the text: a trailing "\xE2\x82" has i + 2 ==
            // size, giving U+FFFD, and the stray 0x82 then gives a second one.
            bool sound = i + extra < text.size();
            for (size_t k = 1; sound && k <= extra; ++k) {
                const auto next = uint8_t(text[i + k]);
                if ((next & 0xC0) != 0x80)
                    sound = false;
                else
                    code = code << 6 | (next & 0x3F);
            }
            // Rejects overlong forms (0xC0 0x80 decodes to 0, under the minimum 0x80), values past
            // U+10FFFF and surrogate code points.
            if (sound && code >= minimum && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF))
                used = 1 + extra;
            else
                code = 0xFFFD;
        } else if (lead >= 0x80) {
            code = 0xFFFD;
        }
        // A surrogate pair: U+1F600 less 0x10000 is 0xF600, giving 0xD800 + 0x3D = 0xD83D and
        // 0xDC00 + 0x200 = 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            units.push_back(char16_t(0xD800 + (code >> 10)));
            units.push_back(char16_t(0xDC00 + (code & 0x3FF)));
        } else {
            units.push_back(char16_t(code));
        }
        i += used;
    }
    return units;
}

std::vector<HidInterface> hidraw_list(const HidrawRoots& roots)
{
    std::vector<std::pair<long, std::string>> nodes;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(roots.sys_class, error)) {
        const std::string name = entry.path().filename().string();
        const long number = node_number(name);
        if (number >= 0)
            nodes.emplace_back(number, name);
    }
    // Pairs sort by number first, so hidraw10 follows hidraw2, which name order would not give.
    std::sort(nodes.begin(), nodes.end());

    std::vector<HidInterface> interfaces;
    for (const auto& [number, name] : nodes) {
        HidDescriptorSummary summary;
        // A node whose descriptor cannot be read or parsed is left out.
        if (!node_summary(fs::path(roots.sys_class) / name, &summary))
            continue;
        HidInterface entry;
        // The dev root joined with the class entry's name; node_of maps such a path back to the
        // class entry.
        entry.path = (fs::path(roots.dev) / name).string();
        entry.usage_page = summary.usage_page;
        entry.usage = summary.usage;
        entry.input_length = summary.input_length;
        entry.output_length = summary.output_length;
        entry.feature_length = summary.feature_length;
        // Empty when the uevent has no HID_PHYS.
        entry.location = node_location(fs::path(roots.sys_class) / name);
        interfaces.push_back(entry);
    }
    return interfaces;
}

bool hidraw_product(const HidrawRoots& roots, const std::string& path, std::u16string& units)
{
    std::error_code error;
    // Resolves the device link, so parent_path below walks the real sysfs device tree.
    const fs::path hid_device = fs::canonical(node_of(roots, path) / "device", error);
    if (error)
        return false;
    std::string id;
    unsigned bus = 0;
    if (uevent_value(hid_device / "uevent", "HID_ID", id))
        bus = unsigned(std::strtoul(id.c_str(), nullptr, 16));
    std::string name;
    // A USB HID device sits in a USB interface, which sits in the USB device.
    if (bus == kBusUsb &&
        read_whole(hid_device.parent_path().parent_path() / "product", name, 4096)) {
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        units = utf8_to_utf16(name);
        return true;
    }
    if (!uevent_value(hid_device / "uevent", "HID_NAME", name))
        return false;
    units = utf8_to_utf16(name);
    return true;
}

HidDevice* hidraw_open(const HidrawRoots& roots, const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    auto* device = new HidDevice;
    device->fd = fd;
    HidDescriptorSummary summary;
    // An unreadable descriptor leaves restore_report_id at its default true.
    if (node_summary(node_of(roots, path), &summary))
        device->restore_report_id = !summary.uses_report_ids;
    return device;
}

std::vector<HidInterface> hid_platform_list() { return hidraw_list(HidrawRoots{}); }

bool hid_platform_product(const std::string& path, std::u16string& units)
{
    return hidraw_product(HidrawRoots{}, path, units);
}

HidDevice* hid_platform_open(const std::string& path) { return hidraw_open(HidrawRoots{}, path); }

// Accepts null; otherwise closes fd, then frees the struct.
void hid_platform_close(HidDevice* device)
{
    if (device == nullptr)
        return;
    ::close(device->fd);
    delete device;
}

bool hid_platform_write(HidDevice* device, const uint8_t* report, int length, int* written)
{
    *written = 0;
    if (device == nullptr || length < 0)
        return false;
    ssize_t sent;
    // Repeated after a signal interruption; any other error returns false with *written 0.
    do {
        sent = ::write(device->fd, report, size_t(length));
    } while (sent < 0 && errno == EINTR);
    if (sent < 0)
        return false;
    *written = int(sent);
    return true;
}

bool hid_platform_read(HidDevice* device, uint8_t* report, int length, int* read, int timeout_ms)
{
    *read = 0;
    if (device == nullptr || length < 1)
        return false;
    using clock = std::chrono::steady_clock;
    // Fixed once, so a retry after EINTR waits only the time left.
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        pollfd wait{device->fd, POLLIN, 0};
        // A negative remainder is clamped to 0, so poll only checks; timeout_ms 0 likewise checks
        // once without waiting.
        const int ready = ::poll(&wait, 1, int(std::max<long long>(0, left.count())));
        if (ready == 0)
            return false;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        break;
    }
    // Without report IDs the report lands one byte in and byte 0 is set to 0: a 64-byte report
    // read into a 65-byte buffer gives *read 65.
    const int skip = device->restore_report_id ? 1 : 0;
    ssize_t got;
    do {
        got = ::read(device->fd, report + skip, size_t(length - skip));
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return false;
    if (skip)
        report[0] = 0;
    *read = int(got) + skip;
    return true;
}

std::string hid_platform_lock_scope() { return "usb"; }

int hid_platform_flush(HidDevice* device)
{
    if (device == nullptr)
        return 0;
    uint8_t scratch[4096];
    for (int flushed = 0;; ++flushed) {
        pollfd ready{device->fd, POLLIN, 0};
        // poll with timeout 0 never waits; counting stops at the first check that finds nothing, a
        // read error or an empty read.
        if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLIN) == 0 ||
            ::read(device->fd, scratch, sizeof scratch) <= 0)
            return flushed;
    }
}
