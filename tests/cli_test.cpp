// The front end and the network exchange, driven through the real executable
// against a simulated controller on its own loopback address.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "sim_fixture.h"

using namespace testing_support;

namespace {

using Lines = std::vector<std::string>;

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

const Lines kUsage = {
    "ZEVirez v1.7",
    "Usage:",
    "Start bootloader manually for testing: vxflash startloader 192.168.10.1",
    "Upload ZRP package: vxflash upgrade 192.168.10.1 qmr1.zrp",
    "Upload VX1 ARM firmware: vxflash armupgrade 192.168.10.1 vx1.hex",
    "Upload VX1 FPGA code: vxflash fpgaflash 192.168.10.1 vx1.rpd",
    "For USB, replace IP address with usb or usb:identification string",
};

TEST(Usage, TooFewArgumentsPrintTheUsageText)
{
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"reboot"}}) {
        RunResult r = run_tool(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(split_lines(r.out), kUsage);
        EXPECT_EQ(r.err, "");
    }
}

struct DispatchCase {
    std::vector<std::string> args; // after the target
    Lines out;
    int status;
};

// Words that answer without the bootloader: nothing may reach the controller.
TEST(Dispatch, WordsThatSendNothing)
{
    const DispatchCase cases[] = {
        {{"pack"}, {"Not available"}, 1},
        {{"unpack"}, {"Exiting"}, 0},
        {{"configure", "file.bin"}, {"Not available in this release"}, 1},
        {{"Reboot"}, {"Exiting"}, 0},
        {{"REBOOT"}, {"Exiting"}, 0},
        {{"frobnicate"}, {"Exiting"}, 0},
        {{"Startloader"}, {"Exiting"}, 0},
        // Commands that need a file, given none: the usage text, before any request.
        {{"upgrade"}, kUsage, 1},
        {{"recover"}, kUsage, 1},
        {{"armupgrade"}, kUsage, 1},
        {{"spiupgrade"}, kUsage, 1},
        {{"epcsdump"}, kUsage, 1},
        {{"fpgaflash"}, kUsage, 1},
    };
    SimController sim;
    for (const DispatchCase& c : cases) {
        std::vector<std::string> args{c.args[0], sim.address};
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        RunResult r = run_tool(args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(split_lines(r.out), c.out) << c.args[0];
    }
    EXPECT_TRUE(sim.server.requests().empty());
}

TEST(Startloader, ConfirmedAtTheFirstAttempt)
{
    SimController sim;
    RunResult r = run_tool({"startloader", sim.address});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(split_lines(r.out),
              (Lines{"Sending bootstart packet", "Select returned 1",
                     "Got data, 'ECUREPLYU!AMBOOTLOADER'", "Bootloader replied", "Exiting"}));
    auto requests = sim.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], bytes("ECUCOMMSU!STARTBOOTLOADER"));
    EXPECT_EQ(sim.model.mode, sim::Controller::Mode::bootloader);
}

// The reply is compared on its first 22 bytes as text.
TEST(Startloader, ReplyVariants)
{
    struct Case {
        std::string reply;
        std::string printed;
        bool confirmed;
    };
    const Case cases[] = {
        {"ECUREPLYU!AMBOOTLOADER, version 3", "ECUREPLYU!AMBOOTLOADER, version 3", true},
        {std::string("ECUREPLY\0U!AMBOOTLOADER", 23), "ECUREPLY", false},
        {"ECUREPLYU!AMBOOTLOADEX", "ECUREPLYU!AMBOOTLOADEX", false},
    };
    for (const Case& c : cases) {
        SimController sim;
        sim.server.set_script([&](const auto&, const auto&, int) {
            return std::vector<sim::Outgoing>{{bytes(c.reply)}};
        });
        RunResult r = run_tool({"startloader", sim.address});
        Lines expected;
        for (int i = 0; i < (c.confirmed ? 1 : 6); ++i) {
            expected.push_back("Sending bootstart packet");
            expected.push_back("Select returned 1");
            expected.push_back("Got data, '" + c.printed + "'");
        }
        expected.push_back(c.confirmed ? "Bootloader replied" : "Error starting boot loader");
        if (c.confirmed)
            expected.push_back("Exiting");
        EXPECT_EQ(split_lines(r.out), expected) << c.printed;
        EXPECT_EQ(r.status, c.confirmed ? 0 : 1);
        EXPECT_EQ(sim.server.requests().size(), c.confirmed ? 1u : 6u);
    }
}

TEST(Reboot, ConfirmedAtTheFirstAttempt)
{
    SimController sim(true);
    RunResult r = run_tool({"reboot", sim.address});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(split_lines(r.out), (Lines{"Select returned 1", "Received 16 bytes back",
                                         "Bootloader replied OK", "Exiting"}));
    auto requests = sim.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], bytes("ECUCOMMSRBREBOOT"));
    EXPECT_EQ(sim.model.mode, sim::Controller::Mode::application);
}

TEST(Reboot, InvalidReplyUsesAnAttempt)
{
    SimController sim;
    sim.server.set_script([](const auto&, const auto& reply, int index) {
        if (index == 0)
            return std::vector<sim::Outgoing>{{bytes("ECUREPLYMWREBOOT")}};
        return std::vector<sim::Outgoing>{{*reply}};
    });
    RunResult r = run_tool({"reboot", sim.address});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(split_lines(r.out),
              (Lines{"Select returned 1", "Received 16 bytes back", "Got an invalid reply",
                     "Select returned 1", "Received 16 bytes back", "Bootloader replied OK",
                     "Exiting"}));
    EXPECT_EQ(sim.server.requests().size(), 2u);
}

// The sender of a reply is not examined.
TEST(Reboot, ReplyFromAnotherPortIsAccepted)
{
    SimController sim;
    sim.server.set_script([](const auto&, const auto& reply, int) {
        return std::vector<sim::Outgoing>{{*reply, true}};
    });
    RunResult r = run_tool({"reboot", sim.address});
    EXPECT_EQ(split_lines(r.out), (Lines{"Select returned 1", "Received 16 bytes back",
                                         "Bootloader replied OK", "Exiting"}));
}

// A datagram left over from earlier is read first and costs one attempt; what
// else is queued then goes with it, and the reply to the second request answers.
TEST(Reboot, StaleDatagramConsumesAnAttempt)
{
    SimController sim;
    sim.server.set_script([](const auto&, const auto& reply, int index) {
        std::vector<sim::Outgoing> out;
        if (index == 0)
            out.push_back({bytes("ECUREPLYU!AMBOOTLOADER")});
        out.push_back({*reply});
        return out;
    });
    RunResult r = run_tool({"reboot", sim.address});
    EXPECT_EQ(split_lines(r.out),
              (Lines{"Select returned 1", "Received 22 bytes back", "Got an invalid reply",
                     "Select returned 1", "Received 16 bytes back", "Bootloader replied OK",
                     "Exiting"}));
    // The tool may be done before the simulator's thread has taken the second request in.
    for (int i = 0; i < 100 && sim.server.requests().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sim.server.requests().size(), 2u);
}

// A controller whose every answer is a stray datagram gets five requests, no more.
TEST(Reboot, StaleDatagramEveryTimeEndsAfterFiveRequests)
{
    SimController sim;
    sim.server.set_script([](const auto&, const auto&, int) {
        return std::vector<sim::Outgoing>{{bytes("ECUREPLYU!AMBOOTLOADER")}};
    });
    RunResult r = run_tool({"reboot", sim.address});
    Lines expected;
    for (int i = 0; i < 5; ++i)
        expected.insert(expected.end(),
                        {"Select returned 1", "Received 22 bytes back", "Got an invalid reply"});
    expected.insert(expected.end(), {"Timed out or something", "Exiting"});
    EXPECT_EQ(split_lines(r.out), expected);
    for (int i = 0; i < 100 && sim.server.requests().size() < 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sim.server.requests().size(), 5u);
}

// The one case that waits for real time-outs: five 2-second waits.
TEST(Reboot, SilentControllerTimesOutAfterFiveAttempts)
{
    SimController sim;
    sim.server.set_script([](const auto&, const auto&, int) { return std::vector<sim::Outgoing>{}; });
    RunResult r = run_tool({"reboot", sim.address});
    Lines expected(5, "Select returned 0");
    expected.push_back("Timed out or something");
    expected.push_back("Exiting");
    EXPECT_EQ(split_lines(r.out), expected);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sim.server.requests().size(), 5u);
    EXPECT_GE(r.seconds, 9.5);
}

} // namespace
