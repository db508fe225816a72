/*
 * Simulates a HID bus holding the controller's device and any other interfaces, and answers
 * listing, name, presence, open and write calls under one mutex. The private helpers expect that
 * mutex to be held already. write passes each controller report to the Controller model and then
 * to the script, if one is set. When the model's mode changes, the bus is marked started, which
 * reveals arrives_with_start interfaces. A re-enumerating device also gets a new path and stays
 * hidden until back_at_. configure resets started_ and back_at_ but keeps generation_, reports_
 * and opened_.
 */
#include "usb_bus.h"

#include <algorithm>

namespace sim {

namespace {
// Another interface's path is this prefix plus its decimal index in others_, and list and other_at
// both build it the same way.
const std::string kOtherPrefix = "sim-hid/other-";
}

void UsbBus::configure(const UsbControllerDevice& device, std::vector<OtherHidInterface> others,
                       size_t controller_position)
{
    std::lock_guard lock(mutex_);
    device_ = device;
    others_ = std::move(others);
    // A position past the end puts the controller after all the others: for example, 7 with two
    // others becomes 2.
    controller_position_ = std::min(controller_position, others_.size());
    started_ = false;
    // A default time point lies in the past, so the controller is present at once.
    back_at_ = {};
}

void UsbBus::set_script(ReportScript script)
{
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

std::string UsbBus::controller_path() const
{
    // Each re-enumeration changes the path, for example from sim-hid/ulvark-0 to sim-hid/ulvark-1,
    // so a path handed out earlier stops matching.
    return "sim-hid/ulvark-" + std::to_string(generation_);
}

bool UsbBus::controller_present() const
{
    // After a re-enumeration this stays false until away_ms has passed.
    return device_.present && std::chrono::steady_clock::now() >= back_at_;
}

const OtherHidInterface* UsbBus::other_at(const std::string& path) const
{
    // The rest of the path must equal an index's text exactly, so "sim-hid/other-01" matches
    // nothing.
    if (path.compare(0, kOtherPrefix.size(), kOtherPrefix) != 0)
        return nullptr;
    const std::string number = path.substr(kOtherPrefix.size());
    for (size_t i = 0; i < others_.size(); ++i)
        if (number == std::to_string(i) && (started_ || !others_[i].arrives_with_start))
            return &others_[i];
    return nullptr;
}

std::vector<HidListing> UsbBus::list() const
{
    std::lock_guard lock(mutex_);
    std::vector<HidListing> listing;
    // The loop runs one step past the last other, so a position equal to others_.size() still
    // lists the controller; at each index the controller comes before that index's other
    // interface.
    for (size_t i = 0; i <= others_.size(); ++i) {
        if (i == controller_position_ && controller_present())
            listing.push_back({controller_path(), device_.usage_page, device_.usage,
                               device_.input_length, device_.output_length, device_.feature_length,
                               device_.location});
        if (i < others_.size() && (started_ || !others_[i].arrives_with_start)) {
            const OtherHidInterface& o = others_[i];
            listing.push_back({kOtherPrefix + std::to_string(i), o.usage_page, o.usage,
                               o.input_length, o.output_length, o.feature_length, o.location});
        }
    }
    return listing;
}

std::optional<std::u16string> UsbBus::product(const std::string& path) const
{
    std::lock_guard lock(mutex_);
    // The name follows the model's current mode, so without reenumerates the same path reports the
    // bootloader name after the switch.
    if (controller_present() && path == controller_path())
        return controller_.mode == Controller::Mode::bootloader ? device_.bootloader_name
                                                                : device_.application_name;
    if (const OtherHidInterface* other = other_at(path))
        return other->product;
    return std::nullopt;
}

bool UsbBus::present(const std::string& path) const
{
    std::lock_guard lock(mutex_);
    return (controller_present() && path == controller_path()) || other_at(path) != nullptr;
}

bool UsbBus::open(const std::string& path)
{
    std::lock_guard lock(mutex_);
    const OtherHidInterface* other = other_at(path);
    const bool controller = controller_present() && path == controller_path();
    // The controller opens unless it is in the bootloader and bootloader_openable is false;
    // another interface opens by its own flag; an unknown path fails. Only successful opens are
    // recorded.
    const bool ok = controller ? controller_.mode != Controller::Mode::bootloader ||
                                     device_.bootloader_openable
                               : other && other->openable;
    if (ok)
        opened_.push_back(path);
    return ok;
}

ReportResponse UsbBus::write(const std::string& path, const std::vector<uint8_t>& report)
{
    std::lock_guard lock(mutex_);
    // An old controller path, or one hidden during its pause, counts as unknown here and fails the
    // write.
    if (!controller_present() || path != controller_path()) {
        ReportResponse swallowed; // other interfaces take reports and never answer
        swallowed.write_fails = other_at(path) == nullptr;
        return swallowed;
    }
    reports_.push_back(report);
    const Controller::Mode before = controller_.mode;
    // A negative input_length gives an empty reply buffer.
    std::vector<uint8_t> reply(size_t(std::max(device_.input_length, 0)), 0);
    std::optional<std::vector<uint8_t>> model_reply;
    if (controller_.handle_report(report.data(), report.size(), reply))
        model_reply = std::move(reply);
    ReportResponse response;
    if (script_)
        response = script_(report, model_reply, int(reports_.size()) - 1);
    else if (model_reply)
        response.inputs.push_back(*model_reply);
    // A switch in either direction counts as a mode change. The response was built before this, so
    // it is still returned although the path it arrived on is now gone.
    if (controller_.mode != before) {
        started_ = true;
        if (device_.reenumerates) {
            ++generation_;
            back_at_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(device_.away_ms);
        }
    }
    return response;
}

std::vector<std::vector<uint8_t>> UsbBus::reports() const
{
    std::lock_guard lock(mutex_);
    return reports_;
}

std::vector<std::string> UsbBus::opened() const
{
    std::lock_guard lock(mutex_);
    return opened_;
}

} // namespace sim
