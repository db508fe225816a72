// The bootloader start over USB: the request, the passes that look for the
// bootloader's device, and the switch to that device when the controller
// re-enumerated.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lines.h"
#include "usb_fixture.h"

using namespace testing_support;

namespace {

// Every start sends exactly this: 65 bytes, byte 0 left zero, the request letters from byte 1 on,
// and zeros after them.
std::vector<uint8_t> start_report()
{
    std::vector<uint8_t> report(65, 0);
    const std::string letters = "U!STARTBOOTLOADER";
    std::copy(letters.begin(), letters.end(), report.begin() + 1);
    return report;
}

// opened lists the device paths the tool opened, in order. There are two paths only when it
// followed a controller to a new path.
struct StartCase {
    const char* what;
    bool in_bootloader;
    bool reenumerates;
    bool bootloader_openable;
    Lines out; // after usb_connect's lines
    int status;
    std::vector<std::string> opened;
};

TEST(UsbBootloaderStart, FindsTheBootloaderDevice)
{
    // The tool reconnects only to a controller that re-enumerates from application mode. A rename
    // at the same path, or a device already in its bootloader, is used without opening anything
    // again. A bootloader device that cannot be opened makes the start fail with status 1.
    const StartCase cases[] = {
        {"re-enumerated at a new path", false, true, true,
         {"Found 1 devices", "Dev 0 name UlvarkBootLoader", "Connecting device 0",
          "Successfully opened device", "Successfully started loader", "Exiting"},
         0, {"sim-hid/ulvark-0", "sim-hid/ulvark-1"}},
        {"renamed at the same path", false, false, true,
         {"Found 1 devices", "Dev 0 name UlvarkBootLoader", "Successfully started loader", "Exiting"},
         0, {"sim-hid/ulvark-0"}},
        {"already in the bootloader", true, true, true,
         {"Found 1 devices", "Dev 0 name UlvarkBootLoader", "Successfully started loader", "Exiting"},
         0, {"sim-hid/ulvark-0"}},
        {"bootloader device cannot be opened", false, true, false,
         {"Found 1 devices", "Dev 0 name UlvarkBootLoader", "Connecting device 0",
          "Error connecting device", "Error starting boot loader"},
         1, {"sim-hid/ulvark-0"}},
    };
    for (const StartCase& c : cases) {
        SimUsb usb(c.in_bootloader);
        sim::UsbControllerDevice device;
        device.reenumerates = c.reenumerates;
        device.bootloader_openable = c.bootloader_openable;
        // This replaces the default device set up by the SimUsb constructor with the case's
        // settings.
        usb.bus.configure(device);
        RunResult r = run_usb_tool(usb, {"startloader", "usb"});
        const std::string name = c.in_bootloader ? "UlvarkBootLoader" : "Ulvark VX1";
        EXPECT_EQ(split_lines(r.out), concat_lines({usb_connected_lines(name), c.out})) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(usb.bus.opened(), c.opened) << c.what;
        // In every case exactly one report, the start request, is sent, even to a device already
        // running its bootloader.
        EXPECT_EQ(usb.bus.reports(), std::vector<std::vector<uint8_t>>{start_report()}) << c.what;
        // The model ends in its bootloader even when the tool fails to open the new device.
        EXPECT_EQ(usb.model.mode, sim::Controller::Mode::bootloader) << c.what;
    }
}

// Every entry's name is printed in each pass, also after a match.
TEST(UsbBootloaderStart, LooksAtEveryEntry)
{
    SimUsb usb;
    sim::OtherHidInterface keyboard, unnamed;
    keyboard.product = u"Keyboard";
    unnamed.product.reset();
    // The controller stands at position 0, ahead of two other interfaces. The unnamed one has no
    // product string at all.
    usb.bus.configure(sim::UsbControllerDevice{}, {keyboard, unnamed}, 0);
    RunResult r = run_usb_tool(usb, {"startloader", "usb"});
    // In the pass, entries 1 and 2 are still listed after entry 0 matched. An entry without a name
    // prints its index instead.
    const Lines expected = {
        "Initializing HID", "Connecting HID", "Found 3 devices", "Dev 0 name 'Ulvark VX1'",
        "Picking device 0", "Connecting device 0", "Successfully opened device",
        "Report sizes computed at 65 65 0", "freed", "Allocd",
        // The pass:
        "Found 3 devices", "Dev 0 name UlvarkBootLoader", "Dev 1 name Keyboard",
        "No device name for 2", "Connecting device 0", "Successfully opened device",
        "Successfully started loader", "Exiting"};
    EXPECT_EQ(split_lines(r.out), expected);
    EXPECT_EQ(r.status, 0);
}

// A device that takes the request but never becomes the bootloader: three
// passes of 1.5 s.
TEST(UsbBootloaderStart, GivesUpAfterThreePasses)
{
    SimUsb usb;
    sim::UsbControllerDevice none;
    // Only the other interface is on the bus. usb:Car 77 picks it and sends the request, but no
    // bootloader device ever appears.
    none.present = false;
    sim::OtherHidInterface car;
    car.product = u"Car 77";
    usb.bus.configure(none, {car});
    RunResult r = run_usb_tool(usb, {"startloader", "usb:Car 77"});
    const Lines pass = {"Found 1 devices", "Dev 0 name Car 77"};
    EXPECT_EQ(split_lines(r.out),
              concat_lines({{"Initializing HID", "Connecting HID", "Found 1 devices", "Dev 0 name 'Car 77'",
                       "Matched device 0", "Connecting device 0", "Successfully opened device",
                       "Report sizes computed at 65 65 0", "freed", "Allocd"},
                      pass, pass, pass, {"Error starting boot loader"}}));
    EXPECT_EQ(r.status, 1);
    // Three passes of 1.5 s take at least 4.5 s; the bound of 4.4 s sits just under that.
    EXPECT_GE(r.seconds, 4.4);
}

// The request needs bytes 1-17: a shorter output report is refused unsent.
TEST(UsbBootloaderStart, RefusesReportsTooSmallForTheRequest)
{
    SimUsb usb;
    sim::UsbControllerDevice small;
    // 17 bytes reach only byte 16, one short of the request's bytes 1-17.
    small.output_length = 17;
    usb.bus.configure(small);
    RunResult r = run_usb_tool(usb, {"startloader", "usb"});
    const Lines out = split_lines(r.out);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(Lines(out.end() - 2, out.end()),
              (Lines{"USB reports too small for the bootloader start: output 17, input 65 bytes",
                     "Error starting boot loader"}));
    EXPECT_EQ(r.status, 1);
    // The size check comes before any write, so the bus records nothing.
    EXPECT_TRUE(usb.bus.reports().empty());
}

} // namespace
