// zevirez-sim --usb on the command line; the device itself is tested in the
// QEMU guest (tests/guest), which has the uhid driver this machine may lack.
#include <gtest/gtest.h>

#include "process.h"
#include "sim_options.h"

using namespace testing_support;

namespace {

// The location defaults to empty, so cases without --usb-location give only three fields.
struct UsbOptionCase {
    std::vector<std::string> args;
    std::string name;  // the product name parsed
    std::string state; // --state, to show the words after --usb are read right
    std::string location = {};
};

TEST(SimUsbOptions, NameIsOptional)
{
    // The name after --usb is optional. A following word that begins with "--" is read as the next
    // option and the default name "Ulvark VX1" is kept, while "Bench 2" is one argument containing
    // a space.
    const UsbOptionCase cases[] = {
        {{"--usb"}, "Ulvark VX1", ""},
        {{"--usb", "Bench 2"}, "Bench 2", ""},
        {{"--usb=Bench 2"}, "Bench 2", ""},
        {{"--usb", "--state", "d"}, "Ulvark VX1", "d"},
        {{"--state", "d", "--usb", "Car 7", "--quiet"}, "Car 7", "d"},
        {{"--usb", "--usb-location", "bench/2"}, "Ulvark VX1", "", "bench/2"},
        {{"--usb-location=bench/3", "--usb", "Car 7"}, "Car 7", "", "bench/3"},
    };
    for (const UsbOptionCase& c : cases) {
        std::string error;
        // The arguments are given without the program path; a failed parse yields an empty result,
        // and `error` then holds the reason printed below.
        const auto options = sim::parse_sim_options(c.args, error);
        ASSERT_TRUE(options) << c.args[0] << ": " << error;
        EXPECT_TRUE(options->usb);
        EXPECT_EQ(options->usb_name, c.name);
        EXPECT_EQ(options->state_directory, c.state);
        EXPECT_EQ(options->usb_location, c.location);
    }
    std::string error;
    // The result is dereferenced directly, so this line relies on the parse succeeding; without
    // --usb the flag stays false.
    EXPECT_FALSE(sim::parse_sim_options({"--state", "d"}, error)->usb);
}

TEST(SimUsbOptions, BadUsbCommandLinesEndWithStatus2)
{
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    // Limits these cases show: a product name of 1 to 127 characters, a location of 1 to 63, no
    // network address together with --usb, and --usb-location only together with --usb.
    const Case cases[] = {
        {{"--usb="}, "--usb needs a product name of 1 to 127 characters"},
        {{"--usb", std::string(128, 'U')}, "--usb needs a product name of 1 to 127 characters"},
        {{"--usb", "Car 7", "127.0.0.2"}, "--usb serves no network address: '127.0.0.2'"},
        {{"--usb", "--usb-location", std::string(64, 'L')},
         "--usb-location needs a location of 1 to 63 characters"},
        {{"--usb-location", "bench/2"}, "--usb-location needs --usb"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{sim_path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = run_process(argv);
        // Failures are labelled by the last argument, since here it is often the offending value.
        EXPECT_EQ(r.status, 2) << c.args.back();
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
}

TEST(SimUsbOptions, HelpTellsAboutUsb)
{
    // Help must show the optional name syntax and mention /dev/uhid.
    const RunResult r = run_process({sim_path(), "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--usb [NAME]"), std::string::npos);
    EXPECT_NE(r.out.find("/dev/uhid"), std::string::npos);
}

} // namespace
