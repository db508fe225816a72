#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "controller.h"
#include "serving_thread.h"
#include "udp_server.h"
#include "uhid_device.h"

namespace sim {

struct UhidSettings {
    std::string application_name = "Ulvark VX1";
    std::string bootloader_name = "UlvarkBootLoader";
    // The physical location the kernel reports; empty: one of this process's own.
    std::string location;
    std::string uhid_path = "/dev/uhid";
    // Between leaving the bus and coming back under the other name, as a
    // controller that restarts into its bootloader does.
    int reenumerate_pause_ms = 400;
};

// Serves a Controller as a USB HID device of the local kernel (Linux uhid)
// from a thread of its own. Output reports go to the model; its replies come
// back as input reports, through the same Script as on UDP (fault
// injection), whose `Outgoing` bytes are the 64-byte input reports. When a
// request switches the controller between application and bootloader, the
// device is removed and, after a pause, made again under the other name.
class UhidServer {
public:
    UhidServer(Controller& controller, UhidSettings settings)
        : controller_(controller), settings_(std::move(settings)), device_(settings_.uhid_path) {}
    ~UhidServer() { stop(); }
    UhidServer(const UhidServer&) = delete;
    UhidServer& operator=(const UhidServer&) = delete;

    // Makes the device appear; false with a one-line reason in `error`.
    bool start(std::string& error);
    void stop();

    void set_script(Script script);
    // Told when the device cannot be made again after a switch.
    std::function<void(const std::string&)> on_error;

    // The name under which the device is present now; empty while it is away.
    std::string current_name() const;

private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        std::vector<uint8_t> report;
    };

    void serve();
    void handle_output(const std::vector<uint8_t>& report);
    void send_due();
    int poll_timeout_ms() const;
    bool recreate();

    Controller& controller_;
    UhidSettings settings_;
    UhidDevice device_;
    ServingThread serving_;
    mutable std::mutex mutex_;
    Script script_;
    std::string current_name_;
    int requests_ = 0;
    std::vector<Pending> pending_;
    bool recreate_pending_ = false;
    std::chrono::steady_clock::time_point recreate_due_;
};

// The whole of `zevirez-sim --usb`: serves until one of `stop_signals`
// (blocked by the caller) arrives and returns the exit status. `say` prints a
// progress line, `complain` a problem.
int serve_uhid(Controller& controller, const UhidSettings& settings, Script script,
               const sigset_t& stop_signals, const std::function<void(const std::string&)>& say,
               const std::function<void(const std::string&)>& complain);

} // namespace sim
