#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controller.h"

namespace sim {

// The controller as a USB HID device. It shows up under one name while its
// application runs and, when it switches to the bootloader, leaves the bus
// and comes back under the bootloader's name at a new path (or, without
// `reenumerates`, keeps its path and changes only its name).
struct UsbControllerDevice {
    bool present = true;
    std::u16string application_name = u"Ulvark VX1";
    std::u16string bootloader_name = u"UlvarkBootLoader";
    uint16_t usage_page = 0xFF00;
    uint16_t usage = 0x0001;
    int input_length = 65; // report-ID byte included
    int output_length = 65;
    int feature_length = 0;
    bool reenumerates = true;
    bool bootloader_openable = true; // false: the bootloader device refuses to be opened
    std::string location = "sim-usb/1"; // the port; kept across re-enumeration; empty: unknown
    int away_ms = 0; // off the bus this long when it re-enumerates
};

// Any other HID interface on the bus: it takes output reports and never answers.
struct OtherHidInterface {
    std::optional<std::u16string> product = u"Other device"; // none: unreadable
    uint16_t usage_page = 0xFF00;
    uint16_t usage = 0x0001;
    int input_length = 65;
    int output_length = 65;
    int feature_length = 0;
    bool openable = true;
    std::string location; // empty: unknown
    bool arrives_with_start = false; // on the bus only once the controller has left its application
};

struct HidListing {
    std::string path;
    uint16_t usage_page = 0;
    uint16_t usage = 0;
    int input_length = 0;
    int output_length = 0;
    int feature_length = 0;
    std::string location;
};

// What goes back for one output report.
struct ReportResponse {
    bool write_fails = false;
    int written = -1; // bytes the write reports; -1: the whole report
    std::vector<std::vector<uint8_t>> inputs; // input reports, in order
    int inputs_after_ms = 0; // how long after the write's answer the inputs go back
};

// Decides the response to an output report sent to the controller; by
// default the model's reply, if any. `index` counts those reports from 0.
using ReportScript = std::function<ReportResponse(const std::vector<uint8_t>& report,
                                                  const std::optional<std::vector<uint8_t>>& model_reply,
                                                  int index)>;

// The HID interfaces present, the controller among them, independent of how
// the tool reaches them. Thread-safe.
class UsbBus {
public:
    explicit UsbBus(Controller& controller) : controller_(controller) {}

    // The controller is listed at `controller_position` among `others`.
    void configure(const UsbControllerDevice& device, std::vector<OtherHidInterface> others = {},
                   size_t controller_position = 0);
    void set_script(ReportScript script);

    std::vector<HidListing> list() const;
    std::optional<std::u16string> product(const std::string& path) const;
    bool open(const std::string& path);
    bool present(const std::string& path) const;
    // One output report to the interface at `path`.
    ReportResponse write(const std::string& path, const std::vector<uint8_t>& report);

    // Every output report the controller received, in order.
    std::vector<std::vector<uint8_t>> reports() const;
    // Every path opened for transfer, in order.
    std::vector<std::string> opened() const;

private:
    std::string controller_path() const;
    bool controller_present() const;
    const OtherHidInterface* other_at(const std::string& path) const;

    Controller& controller_;
    mutable std::mutex mutex_;
    UsbControllerDevice device_;
    std::vector<OtherHidInterface> others_;
    size_t controller_position_ = 0;
    int generation_ = 0; // counts the controller's re-enumerations
    bool started_ = false; // the controller has switched modes
    std::chrono::steady_clock::time_point back_at_{};
    ReportScript script_;
    std::vector<std::vector<uint8_t>> reports_;
    std::vector<std::string> opened_;
};

} // namespace sim
