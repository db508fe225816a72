// Several controllers on one USB bus: the one the user named is programmed and
// no other, at start-up and when the started controller comes back as its
// bootloader. The real tool on a simulated USB bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hexgen.h"
#include "line_order.h"
#include "lines.h"
#include "test_bytes.h"
#include "usb_fixture.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

// Forty bytes at 0x2010 land in bank 2 (0x2000 to 0x3000), starting 0x10 into it; the check after
// each run compares the whole of that bank.
const std::vector<HexBlock> kFirmware = {{0x2010, random_bytes(40, 19)}};

// Builds the named controller. Going by the case comments, away_ms is how long it stays gone after
// the start request; the default of 0 makes it come back at once. An empty location stands for a
// place the bus cannot report.
sim::UsbControllerDevice controller(std::u16string name, std::string location, int away_ms = 0)
{
    sim::UsbControllerDevice d;
    d.application_name = std::move(name);
    d.location = std::move(location);
    d.away_ms = away_ms;
    return d;
}

// Builds another HID interface on the bus. With arrives_with_start set, it appears as the
// controller leaves, rather than being there from the run's start.
sim::OtherHidInterface other(std::u16string name, std::string location, bool arrives_with_start = false)
{
    sim::OtherHidInterface o;
    o.product = std::move(name);
    o.location = std::move(location);
    o.arrives_with_start = arrives_with_start;
    return o;
}


// Skips byte 0 and matches the letters from byte 1. The report must be longer than the 17 letters,
// so a report of 17 bytes or fewer is never a start request.
bool is_start_request(const Bytes& report)
{
    const std::string letters = "U!STARTBOOTLOADER";
    return report.size() > letters.size() && std::equal(letters.begin(), letters.end(), report.begin() + 1);
}

struct Case {
    const char* what;
    std::string target;
    bool in_bootloader; // the controller at the run's start
    sim::UsbControllerDevice device;
    std::vector<sim::OtherHidInterface> others;
    // Where the named controller sits in the bus listing among the others. Position 1 with one
    // other makes it "Dev 1", as the expected lines show.
    size_t position; // the controller's among the others
    int status;
    // Checked with in_order, so other lines may come between these, but these must appear in this
    // sequence.
    Lines lines; // in this order
    bool programmed;
    // Only checked when the bank is left unprogrammed. It is then the exact count of reports the
    // bus saw, every one a start request; 0 means the tool sent nothing at all.
    size_t start_requests = 0; // all the controller gets when it is not programmed
};

// A slow controller is away 2.5 s after the start request: the first look,
// 1.5 s after it, sees only the other bootloader device.
TEST(UsbSeveralControllers, OnlyTheNamedControllerIsProgrammed)
{
    // Shared by the three cases that name no controller. Each is followed by the candidates'
    // listing, with a number, a name and a location.
    const Lines refusal_of_two = {"Found 2 controllers; name one with usb:<product name>"};
    const Case cases[] = {
        {"slow named controller, another already in its bootloader", "usb:Car 7", false,
         controller(u"Car 7", "port-1", 2500), {other(u"UlvarkBootLoader", "port-2")}, 0, 0,
         {"Matched device 0", "Found 1 devices", "Dev 0 name UlvarkBootLoader", "Found 2 devices",
          "Dev 0 name UlvarkBootLoader", "Dev 1 name UlvarkBootLoader", "Connecting device 0",
          "Successfully started loader", "Flash verified OK", "Exiting"},
         true},
        // The other comes as the named controller goes: it is not followed,
        // being at another place than the controller left.
        {"slow named controller, another bootloader device arriving", "usb:Car 7", false,
         controller(u"Car 7", "port-1", 2500), {other(u"UlvarkBootLoader", "port-2", true)}, 0, 0,
         {"Matched device 0", "Found 1 devices", "Dev 0 name UlvarkBootLoader", "Found 2 devices",
          "Connecting device 0", "Successfully started loader", "Flash verified OK", "Exiting"},
         true},
        {"named controller listed after a bootloader device", "usb:Car 7", false,
         controller(u"Car 7", "port-1"), {other(u"UlvarkBootLoader", "port-2")}, 1, 0,
         {"Dev 0 name 'UlvarkBootLoader'", "Dev 1 name 'Car 7'", "Matched device 1",
          "Successfully started loader", "Flash verified OK"},
         true},
        // Without locations, the device that was not there before the start.
        {"unknown locations, the other bootloader there before", "usb:Car 7", false,
         controller(u"Car 7", "", 2500), {other(u"UlvarkBootLoader", "")}, 0, 0,
         {"Matched device 0", "Found 1 devices", "Found 2 devices", "Connecting device 0",
          "Successfully started loader", "Flash verified OK"},
         true},
        {"unknown locations, two bootloader devices new", "usb:Car 7", false,
         controller(u"Car 7", ""), {other(u"UlvarkBootLoader", "", true)}, 0, 1,
         {"Matched device 0", "Found 2 devices", "Dev 0 name UlvarkBootLoader", "Dev 1 name UlvarkBootLoader",
          "Cannot tell which device is the controller that was started", "Error starting boot loader"},
         false, 1},
        {"stuck in its bootloader, reached by name", "usb:Car 7", true, controller(u"Car 7", "port-1"),
         {other(u"Keyboard", "port-3")}, 1, 0,
         {"Dev 0 name 'Keyboard'", "Dev 1 name 'UlvarkBootLoader'", "Found device 1 already in boot loader mode",
          "Successfully started loader", "Flash verified OK"},
         true},
        {"named controller absent, two bootloader devices", "usb:Car 7", true,
         controller(u"Car 9", "port-1"), {other(u"UlvarkBootLoader", "port-2")}, 0, 1,
         {"Dev 0 name 'UlvarkBootLoader'", "Dev 1 name 'UlvarkBootLoader'", "Target not found"}, false},
        {"two controllers, none named", "usb", false, controller(u"Ulvark VX1", "port-1"),
         {other(u"Keyboard", "port-3"), other(u"Ulvark VX2", "port-2")}, 0, 1,
         concat_lines({{"Dev 0 name 'Ulvark VX1'", "Dev 1 name 'Keyboard'", "Dev 2 name 'Ulvark VX2'"},
                       refusal_of_two,
                       {"  0 'Ulvark VX1' at port-1", "  2 'Ulvark VX2' at port-2"}}),
         false},
        {"two bootloader devices, none named", "usb", true, controller(u"Ulvark VX1", "port-1"),
         {other(u"UlvarkBootLoader", "")}, 1, 1,
         concat_lines({refusal_of_two,
                       {"  0 'UlvarkBootLoader' at an unknown location", "  1 'UlvarkBootLoader' at port-1"}}),
         false},
        {"a controller and a bootloader device, none named", "usb", false, controller(u"Ulvark VX1", "port-1"),
         {other(u"UlvarkBootLoader", "port-2")}, 0, 1,
         concat_lines({refusal_of_two,
                       {"  0 'Ulvark VX1' at port-1", "  1 'UlvarkBootLoader' at port-2"}}),
         false},
    };
    for (const Case& c : cases) {
        // A fresh bus per case. in_bootloader decides whether the named controller starts out
        // already in its bootloader.
        SimUsb usb(c.in_bootloader);
        usb.bus.configure(c.device, c.others, c.position);
        TempDir files;
        write_intel_hex(files.file("fw.hex"), kFirmware);
        RunResult r = run_usb_tool(usb, {"armupgrade", c.target, files.file("fw.hex")});
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_TRUE(in_order(split_lines(r.out), c.lines)) << c.what;

        // Bank 2 as the run left it: 0x1000 bytes from 0x2000.
        const Bytes bank(usb.model.main_flash.begin() + 0x2000, usb.model.main_flash.begin() + 0x3000);
        // A programmed bank is zeros with the firmware at offset 0x10 (0x2010 - 0x2000). An
        // untouched bank stays erased, all 0xFF.
        Bytes expected(0x1000, c.programmed ? 0 : 0xFF);
        if (c.programmed)
            std::copy(kFirmware[0].bytes.begin(), kFirmware[0].bytes.end(), expected.begin() + 0x10);
        EXPECT_TRUE(bank == expected) << c.what;
        if (!c.programmed) {
            // For "named controller absent" this must be 0 reports; for "unknown locations, two
            // bootloader devices new" it must be exactly 1, the single start request.
            EXPECT_EQ(usb.bus.reports().size(), c.start_requests) << c.what;
            const std::vector<Bytes> reports = usb.bus.reports();
            EXPECT_TRUE(std::all_of(reports.begin(), reports.end(), is_start_request))
                << c.what << ": a request beyond the start";
        }
        // rfind(prefix, 0) == 0 is a prefix test, so every path the tool opened must start with
        // "sim-hid/ulvark-".
        for (const std::string& path : usb.bus.opened())
            EXPECT_EQ(path.rfind("sim-hid/ulvark-", 0), 0u) << c.what << ": opened " << path;
    }
}

} // namespace
