/*
 * Builds a simulated controller on a simulated USB bus and runs the tool's test build against it.
 * The fixture is ready once constructed: the bus is already being served on a socket in its own
 * temporary directory. run_usb_tool passes that socket to the child through an environment
 * variable and then starts it.
 */
#include "usb_fixture.h"

#include <cstdlib>
#include <stdexcept>

#include "hid_socket_protocol.h"

namespace testing_support {

SimUsb::SimUsb(bool in_bootloader)
{
    if (in_bootloader)
        model.mode = sim::Controller::Mode::bootloader;
    bus.configure(sim::UsbControllerDevice{});
    // Throwing here means no test ever runs the tool against a bus nobody is serving.
    if (!server.start(socket_path()))
        throw std::runtime_error("cannot serve the simulated USB bus at " + socket_path());
}

std::string usb_tool_path() { return ZEVIREZ_USB_TOOL_PATH; }

RunResult run_usb_tool(const SimUsb& usb, const std::vector<std::string>& args)
{
    // The child inherits the variable; each run names its own bus.
    setenv(hid_socket::kEnvironmentVariable, usb.socket_path().c_str(), 1);
    std::vector<std::string> argv{usb_tool_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

std::vector<std::string> usb_connected_lines(const std::string& name)
{
    // The fifth line depends on the name: a device named as the bootloader is reported as already
    // in boot loader mode, and any other name as picked.
    return {"Initializing HID",
            "Connecting HID",
            "Found 1 devices",
            "Dev 0 name '" + name + "'",
            name == "UlvarkBootLoader" ? "Found device 0 already in boot loader mode" : "Picking device 0",
            "Connecting device 0",
            "Successfully opened device",
            "Report sizes computed at 65 65 0",
            "freed",
            "Allocd"};
}

} // namespace testing_support
