#pragma once

#include <string>
#include <vector>

#include "controller.h"
#include "hid_socket_server.h"
#include "process.h"
#include "usb_bus.h"

namespace testing_support {

// A simulated controller on a simulated USB bus, served in-process to the
// test build of the tool (zevirez-usbtest).
struct SimUsb {
    sim::Controller model;
    sim::UsbBus bus{model};
    sim::HidSocketServer server{bus};
    TempDir dir;

    // The controller alone on the bus, as "Ulvark VX1" or, in its bootloader,
    // as "UlvarkBootLoader".
    explicit SimUsb(bool in_bootloader = false);

    std::string socket_path() const { return dir.file("hid.sock"); }
};

// Runs the test build of the tool against `usb`'s bus.
RunResult run_usb_tool(const SimUsb& usb, const std::vector<std::string>& args);

std::string usb_tool_path();

// What usb_connect prints when it picks the device `name` at entry 0 of a
// bus with that one device of 65-byte reports.
std::vector<std::string> usb_connected_lines(const std::string& name = "Ulvark VX1");

} // namespace testing_support
