// Device choice at start-up, the report exchange and the reboot request over
// USB: the real tool on a simulated USB bus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lines.h"
#include "usb_fixture.h"

using namespace testing_support;

namespace {


// The lines after the chosen device opens, shared by every case that connects.
const Lines kOpenedTail = {"Successfully opened device", "Report sizes computed at 65 65 0", "freed",
                           "Allocd"};


// Page 0xFF00 and usage 1 are the defaults, the usage the tool enters. Cases pass other values to
// show an interface being skipped.
sim::OtherHidInterface other(std::u16string name, uint16_t page = 0xFF00, uint16_t usage = 1)
{
    sim::OtherHidInterface o;
    o.product = std::move(name);
    o.usage_page = page;
    o.usage = usage;
    return o;
}

// found is the N of "Found N devices": only interfaces of the entered usage count.
// controller_position is where the controller stands among the others.
struct ChoiceCase {
    const char* what;
    std::string target;
    sim::UsbControllerDevice controller;
    std::vector<sim::OtherHidInterface> others;
    size_t controller_position;
    bool in_bootloader;
    int found;
    Lines out;
    int status;
    std::string err = ""; // the hint of a run that ends here
};

const std::string kNotFoundHint =
    "Hint: no device is in its bootloader or has a name beginning with 'Ulvark'. 'zevirez "
    "--list' shows the names.\n";

sim::UsbControllerDevice controller_named(std::u16string name)
{
    sim::UsbControllerDevice d;
    d.application_name = std::move(name);
    return d;
}

sim::UsbControllerDevice absent()
{
    sim::UsbControllerDevice d;
    d.present = false;
    return d;
}

// Eleven interfaces named Other A to Other K. With the controller placed after them at position
// 11, the bus holds twelve.
std::vector<sim::OtherHidInterface> twelve_others()
{
    std::vector<sim::OtherHidInterface> list;
    for (int i = 0; i < 11; ++i)
        list.push_back(other(u"Other " + std::u16string(1, char16_t(u'A' + i))));
    return list;
}

// The lines for the first ten of them: Other A to Other J at entries 0-9.
Lines names_of_ten()
{
    Lines lines;
    for (int i = 0; i < 10; ++i)
        lines.push_back("Dev " + std::to_string(i) + " name 'Other " + char('A' + i) + "'");
    return lines;
}

TEST(UsbConnect, ChoosesTheDeviceByItsProductName)
{
    // 200 units, so the 127-character cut shows.
    const std::u16string long_name(200, u'x');
    sim::OtherHidInterface unnamed = other(u"");
    unnamed.product.reset();
    sim::OtherHidInterface closed = other(u"Ulvark X");
    closed.openable = false;

    const ChoiceCase cases[] = {
        {"prefix without identification", "usb", {}, {other(u"Keyboard")}, 1, false, 2,
         concat_lines({{"Dev 0 name 'Keyboard'", "Dev 1 name 'Ulvark VX1'", "Picking device 1",
                  "Connecting device 1"},
                 kOpenedTail}),
         0},
        {"empty identification", "usb:", {}, {other(u"ulvark lower")}, 1, false, 2,
         concat_lines({{"Dev 0 name 'ulvark lower'", "Dev 1 name 'Ulvark VX1'", "Picking device 1",
                  "Connecting device 1"},
                 kOpenedTail}),
         0},
        {"identification is the whole name", "usb:Car 7", controller_named(u"Car 7"),
         {other(u"Car 77")}, 1, false, 2,
         concat_lines({{"Dev 0 name 'Car 77'", "Dev 1 name 'Car 7'", "Matched device 1",
                  "Connecting device 1"},
                 kOpenedTail}),
         0},
        {"identification overrides the prefix", "usb:Car 7", {}, {other(u"Car 77")}, 1, false, 2,
         {"Dev 0 name 'Car 77'", "Dev 1 name 'Ulvark VX1'", "Target not found"}, 1,
         "Hint: no device is named 'Car 7' or is in its bootloader. 'zevirez --list' shows the "
         "names.\n"},
        // The named device wherever it stands: the bootloader device is another controller.
        {"named device after a bootloader device", "usb:Car 7", {}, {other(u"Car 7")}, 0, true, 2,
         concat_lines({{"Dev 0 name 'UlvarkBootLoader'", "Dev 1 name 'Car 7'", "Matched device 1",
                  "Connecting device 1"},
                 kOpenedTail}),
         0},
        {"only the first ten interfaces", "usb", {}, twelve_others(), 11, false, 10,
         concat_lines({names_of_ten(), {"Target not found"}}), 1, kNotFoundHint},
        {"wrong usages are not entered", "usb", {},
         {other(u"Ulvark A", 0xFF00, 2), other(u"Ulvark B", 0x0001, 1), other(u"Ulvark C", 0xFF01, 1)},
         3, false, 1,
         concat_lines({{"Dev 0 name 'Ulvark VX1'", "Picking device 0", "Connecting device 0"}, kOpenedTail}),
         0},
        {"low bytes of UTF-16 units", "usb", absent(), {other(u"\u4E2D\u00E9"), other(u"\u0155lvark \u0141")},
         2, false, 2,
         concat_lines({{"Dev 0 name '-\xE9'", "Dev 1 name 'Ulvark A'", "Picking device 1",
                  "Connecting device 1"},
                 kOpenedTail}),
         0},
        {"names are cut to 127 characters", "usb", {}, {other(long_name)}, 1, false, 2,
         concat_lines({{"Dev 0 name '" + std::string(127, 'x') + "'", "Dev 1 name 'Ulvark VX1'",
                  "Picking device 1", "Connecting device 1"},
                 kOpenedTail}),
         0},
        {"unreadable name", "usb", {}, {unnamed}, 1, false, 2,
         concat_lines({{"No device name for 0", "Dev 1 name 'Ulvark VX1'", "Picking device 1",
                  "Connecting device 1"},
                 kOpenedTail}),
         0},
        {"chosen device cannot be opened", "usb", absent(), {closed}, 1, false, 1,
         {"Dev 0 name 'Ulvark X'", "Picking device 0", "Connecting device 0", "Error connecting device"},
         1,
         "Hint: this user may not open the controller's device node. Install the udev rule "
         "/usr/lib/udev/rules.d/70-zevirez.rules (it comes with the tool's package), then unplug and "
         "replug the controller; or run as root.\n"},
        {"nothing matches", "usb", absent(), {other(u"Keyboard"), other(u"Mouse")}, 0, false, 2,
         {"Dev 0 name 'Keyboard'", "Dev 1 name 'Mouse'", "Target not found"}, 1, kNotFoundHint},
        {"no device at all", "usb", absent(), {other(u"Ulvark Z", 0x0001, 6)}, 0, false, 0, {}, 1,
         "Hint: no USB controller is present (no HID device of the controllers' vendor usage): "
         "check the cable and the controller's power. 'zevirez --list' shows what the tool "
         "sees.\n"},
    };
    for (const ChoiceCase& c : cases) {
        SimUsb usb(c.in_bootloader);
        // The case's controller, other interfaces and the controller's position replace the
        // default bus layout.
        usb.bus.configure(c.controller, c.others, c.controller_position);
        // An unknown command word: the device search runs, nothing is sent.
        RunResult r = run_usb_tool(usb, {"frobnicate", c.target});
        // "Exiting" follows only in a run that connected; a failed choice ends right after its own
        // lines.
        const Lines expected = concat_lines({{"Initializing HID", "Connecting HID",
                                        "Found " + std::to_string(c.found) + " devices"},
                                       c.out,
                                       c.status == 0 ? Lines{"Exiting"} : Lines{}});
        EXPECT_EQ(split_lines(r.out), expected) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
        // A connected run ends at the unknown word, which standard error names.
        if (c.status == 0)
            EXPECT_EQ(r.err.rfind("Unknown command 'frobnicate'\n", 0), 0u) << c.what;
        else
            EXPECT_EQ(r.err, c.err) << c.what;
        // Device choice alone never writes a report, whether it succeeds or fails.
        EXPECT_TRUE(usb.bus.reports().empty()) << c.what;
    }
}

struct ExchangeCase {
    const char* what;
    sim::ReportResponse response; // to the reboot request
    Lines out;
};

// One exchange of a whole output report and a whole input report: its four
// failures, and a device that never answers, which costs the 5 s read limit.
TEST(UsbReboot, OneExchangeWhateverComesBack)
{
    // silent is left default, with no input report, so the tool waits out its read limit. refused
    // fails the write, and short_write reports one byte fewer than the 65 of a report.
    sim::ReportResponse refused, short_write, short_input, silent;
    refused.write_fails = true;
    short_write.written = 64;
    short_input.inputs = {std::vector<uint8_t>(10, 0)};
    const ExchangeCase cases[] = {
        {"answered", {}, {}},
        {"write refused", refused, {"Error writing", "Data exchange failed"}},
        {"write cut short", short_write, {"cnt != OutReportSz, 64 vs 65", "Data exchange failed"}},
        {"input report cut short", short_input, {"cnt != InReportSz, 10 vs 65", "Data exchange failed"}},
        {"never answered", silent, {"Error reading", "Data exchange failed"}},
    };
    for (const ExchangeCase& c : cases) {
        SimUsb usb;
        // Only the answered case forwards the model's own reply; every other case returns its
        // fixed response.
        const bool model_answers = std::string(c.what) == "answered";
        usb.bus.set_script([&c, model_answers](const std::vector<uint8_t>&,
                                               const std::optional<std::vector<uint8_t>>& model,
                                               int) {
            if (model_answers) {
                sim::ReportResponse response;
                response.inputs.push_back(*model);
                return response;
            }
            return c.response;
        });
        RunResult r = run_usb_tool(usb, {"reboot", "usb"});
        EXPECT_EQ(split_lines(r.out), concat_lines({usb_connected_lines(), c.out, {"Exiting"}})) << c.what;
        // A failed exchange is printed, but the reboot command still ends with status 0.
        EXPECT_EQ(r.status, 0) << c.what;
        ASSERT_EQ(usb.bus.reports().size(), 1u) << c.what;
        // The request is 'R' and 'B' at bytes 1-2 of a 65-byte report, and the rest is zero.
        std::vector<uint8_t> expected(65, 0);
        expected[1] = 'R';
        expected[2] = 'B';
        EXPECT_EQ(usb.bus.reports()[0], expected) << c.what;
        // Only the silent device costs the 5 s read limit. Every other case must finish well under
        // it.
        if (std::string(c.what) == "never answered")
            EXPECT_GE(r.seconds, 4.9);
        else
            EXPECT_LT(r.seconds, 4.0) << c.what;
    }
}

// "RB" needs bytes 1-2 of the output report; a device without them gets nothing.
TEST(UsbReboot, RefusesAnOutputReportTooSmallForTheRequest)
{
    SimUsb usb;
    sim::UsbControllerDevice tiny;
    // Two bytes hold only bytes 0 and 1, so the 'B' at byte 2 does not fit.
    tiny.output_length = 2;
    usb.bus.configure(tiny);
    RunResult r = run_usb_tool(usb, {"reboot", "usb"});
    const Lines out = split_lines(r.out);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(Lines(out.end() - 2, out.end()),
              (Lines{"USB reports too small for the reboot request: output 2, input 65 bytes", "Exiting"}));
    // The refusal is printed, yet the run still exits with status 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(usb.bus.reports().empty());
}

} // namespace

namespace {

// Every listing ends with this line, with or without devices.
const std::string kNoDiscovery = "Network controllers cannot be listed: the protocol has no discovery";
const std::string kAccessHint =
    "Hint: this user may not open the controller's device node. Install the udev rule "
    "/usr/lib/udev/rules.d/70-zevirez.rules (it comes with the tool's package), then unplug and "
    "replug the controller; or run as root.\n";
const std::string kNoDeviceHint =
    "Hint: no USB HID device of the controllers' vendor usage (page 0xFF00, usage 1) is present: "
    "check the cable and the controller's power.\n";

// listed pairs an entry's listing index with its position on the bus. accessible has one flag per
// listed entry, in the same order.
struct ListCase {
    const char* what;
    sim::UsbControllerDevice controller;
    std::vector<sim::OtherHidInterface> others;
    size_t controller_position;
    bool in_bootloader;
    // Per listed device, by its position on the bus: name and whether it opens.
    std::vector<std::pair<size_t, std::string>> listed;
    std::vector<bool> accessible;
    std::string choice;
    std::string err;
    int status;
};

// `zevirez --list`: what the tool would consider, which one `usb` takes, and
// why none would do; nothing is sent to any device.
TEST(UsbList, ShowsTheDevicesAndTheChoice)
{
    sim::OtherHidInterface closed = other(u"Scanner");
    closed.openable = false;
    // Listing indices count only entries of the vendor usage. With Pad on page 1 left out, the
    // controller at bus position 2 is listed as [1], which is the index the choice line names.
    // Status 1 comes only when no device of that usage exists, and the no-device hint goes to
    // standard error.
    const ListCase cases[] = {
        {"the controller among others", {}, {other(u"Keyboard"), other(u"Pad", 0x0001, 5)}, 2, false,
         {{0, "Keyboard"}, {2, "Ulvark VX1"}}, {true, true}, "usb would choose [1]", "", 0},
        {"one this user may not open", {}, {closed}, 1, false,
         {{0, "Scanner"}, {1, "Ulvark VX1"}}, {false, true}, "usb would choose [1]", kAccessHint, 0},
        {"several controllers, as usb refuses them", {}, {other(u"Ulvark Q"), other(u"Pad")}, 1, true,
         {{0, "Ulvark Q"}, {1, "UlvarkBootLoader"}, {2, "Pad"}}, {true, true, true},
         "usb would refuse: several controllers; name one with usb:<product name>", "", 0},
        {"the bootloader", {}, {other(u"Pad")}, 1, true, {{0, "Pad"}, {1, "UlvarkBootLoader"}},
         {true, true}, "usb would choose [1]", "", 0},
        {"no name that fits", absent(), {other(u"Keyboard")}, 0, false, {{0, "Keyboard"}}, {true},
         "usb would refuse: no device is in its bootloader or has a name beginning with 'Ulvark'",
         "", 0},
        {"nothing of the vendor usage", absent(), {other(u"Ulvark Z", 0x0001, 6)}, 0, false, {}, {},
         "usb would refuse: no device is in its bootloader or has a name beginning with 'Ulvark'",
         kNoDeviceHint, 1},
    };
    for (const ListCase& c : cases) {
        SimUsb usb(c.in_bootloader);
        usb.bus.configure(c.controller, c.others, c.controller_position);
        // The simulated bus's own listing supplies each entry's location and path, so expected
        // lines follow the simulation.
        const std::vector<sim::HidListing> bus = usb.bus.list();
        RunResult r = run_usb_tool(usb, {"--list"});
        Lines expected;
        // An entry with an empty location prints "unknown location". Every entry shows 65-byte
        // input and output reports.
        for (size_t i = 0; i < c.listed.size(); ++i)
            expected.push_back("  [" + std::to_string(i) + "] \"" + c.listed[i].second +
                               "\" at " +
                               (bus[c.listed[i].first].location.empty()
                                    ? std::string("unknown location")
                                    : bus[c.listed[i].first].location) +
                               ", " + bus[c.listed[i].first].path +
                               ", input 65 / output 65 bytes, " +
                               (c.accessible[i] ? "accessible" : "not accessible (permission denied)"));
        expected.push_back(c.choice);
        expected.push_back(kNoDiscovery);
        EXPECT_EQ(split_lines(r.out), expected) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_TRUE(usb.bus.reports().empty()) << c.what;
    }
}

} // namespace
