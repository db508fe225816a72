#pragma once

// A HID device that the local Linux kernel presents as if it were plugged in
// over USB, made through /dev/uhid: the controller as the tool meets it on a
// user's machine, with hidraw, sysfs and the HID core in between.
//
// The device is vendor-defined (usage page 0xFF00, usage 1) with 64-byte
// input and output reports and no report IDs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct uhid_event;

namespace sim {

constexpr size_t kUsbReportSize = 64;

// The report descriptor every simulated device carries.
const std::vector<uint8_t>& usb_report_descriptor();

struct UhidEvent {
    enum class Kind { none, output, opened, closed, other };
    Kind kind = Kind::none;
    // For `output`: the report as the host sent it, report-ID byte first.
    std::vector<uint8_t> report;
};

class UhidDevice {
public:
    explicit UhidDevice(std::string uhid_path = "/dev/uhid") : path_(std::move(uhid_path)) {}
    ~UhidDevice();
    UhidDevice(const UhidDevice&) = delete;
    UhidDevice& operator=(const UhidDevice&) = delete;

    // Opens the uhid node. False with a one-line reason in `error`; a missing
    // node gets a reason that says how to get it.
    bool open(std::string& error);

    // Makes the device appear under `name` (its HID name, which hidraw users
    // see as the product string) at `location` (its HID_PHYS). Only one
    // device at a time.
    bool create(const std::string& name, uint16_t product_id, const std::string& location,
                std::string& error);
    // Makes it disappear, like an unplugged device; readers of its hidraw node
    // get errors from then on.
    void destroy();
    bool created() const { return created_; }

    // Sends one 64-byte input report (without a report-ID byte: there is none).
    bool send_input(const uint8_t* report, size_t length);

    // For poll(): readable when an event waits.
    int fd() const { return fd_; }
    // Reads one event; `none` when nothing could be read.
    UhidEvent read_event();

private:
    bool write_event(const struct uhid_event& event);

    std::string path_;
    int fd_ = -1;
    bool created_ = false;
};

} // namespace sim
