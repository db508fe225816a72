// The front end and the network exchange, driven through the real executable
// against a simulated controller on its own loopback address.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hints.h"
#include "lines.h"
#include "process.h"
#include "sim_fixture.h"

using namespace testing_support;

namespace {


// Turns text into the byte vector the simulated server records, so a request can be compared with
// a string literal one character per byte.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The whole help text, one entry per line as split_lines gives it; the usage tests compare the
// tool's output with it in full, so any change to the help must be made here too, spacing
// included.
const Lines kUsage = {
    "ZEVirez v1.7",
    "Usage: zevirez <command> <target> [file]",
    "       zevirez --help | --version | --list",
    "Commands:",
    "  upgrade <target> <file.zrp>     apply a firmware package (main and slave processor)",
    "  recover <target> <suffix>       download a recovery package and apply it",
    "  armupgrade <target> <file.hex>  program the main processor from Intel HEX",
    "  spiupgrade usb <file.hex>       program the slave processor (USB only)",
    "  fpgaflash <target> <file.rpd>   write an FPGA image into the configuration flash",
    "  epcsdump <target> <file>        read the configuration flash into a file",
    "  armdump <target> <file>         read the main flash into a file (.hex: Intel HEX)",
    "  verify <target> <file>          compare a .hex, .rpd or .zrp file with the flash:",
    "                                  status 0 identical, 1 differs, 2 could not tell",
    "  startloader <target>            start the controller's bootloader",
    "  reboot <target>                 restart the controller",
    "  pack <target>                   not available",
    "  unpack <target>                 does nothing",
    "  configure <target>              not available in this release",
    "Target: an IPv4 address such as 192.168.10.1, usb, or usb:<product name>",
};

// Every command word the help lists. ListsEveryCommandOnce requires each word on exactly one help
// line and no other command line, so a new command must be added here as well.
const char* const kCommandWords[] = {"pack",       "unpack",     "upgrade", "recover",
                                     "startloader", "configure", "armupgrade", "spiupgrade",
                                     "reboot",      "epcsdump",  "fpgaflash", "armdump",
                                     "verify"};

// The options stand alone; anything else short of a target is a usage error.
TEST(Usage, HelpVersionAndTooFewArguments)
{
    // The args are the whole argument list, with no target added. The out field holds the expected
    // standard output lines and status the exit status.
    struct Case {
        std::vector<std::string> args;
        Lines out;
        int status;
    };
    // Only --help and -h exit with 0. No arguments, a command without a target, "help" without
    // dashes and an unknown option all print the same usage and exit with 1, while --version
    // prints its own two lines.
    const Case cases[] = {
        {{}, kUsage, 1},
        {{"reboot"}, kUsage, 1},
        {{"help"}, kUsage, 1},
        {{"--helpme"}, kUsage, 1},
        {{"--help"}, kUsage, 0},
        {{"-h"}, kUsage, 0},
        {{"--version"}, {"ZEVirez v1.7", "Recovery server: https://recovery.ulvark.example/"}, 0},
    };
    // Standard error must stay empty in every case: the usage goes to standard output only.
    for (const Case& c : cases) {
        RunResult r = run_tool(c.args);
        // Label for failure messages; the empty list has no first word to show.
        const std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(split_lines(r.out), c.out) << what;
        EXPECT_EQ(r.err, "") << what;
    }
}

// Every command word has its line, and every line names a command word.
TEST(Usage, ListsEveryCommandOnce)
{
    const Lines out = split_lines(run_tool({"--help"}).out);
    for (const char* word : kCommandWords) {
        // A command's help line starts with two blanks, the word and a blank. The trailing blank
        // keeps a word from matching a longer word that begins with it, and rfind(start, 0) == 0
        // is a prefix test.
        const std::string start = std::string("  ") + word + " ";
        EXPECT_EQ(std::count_if(out.begin(), out.end(),
                                [&](const std::string& line) { return line.rfind(start, 0) == 0; }),
                  1)
            << word;
    }
    // Counts the lines that start with two blanks and a lowercase letter. The verify continuation
    // line and the "zevirez --help" line have a blank as their third character, and "Commands:"
    // and "Target:" start without blanks, so only the 13 command lines count.
    EXPECT_EQ(std::count_if(out.begin(), out.end(),
                            [](const std::string& line) {
                                // The size check keeps line[2] within the string.
                                return line.rfind("  ", 0) == 0 && line.size() > 2 &&
                                       line[2] >= 'a' && line[2] <= 'z';
                            }),
              long(std::size(kCommandWords)));
}

// The command word comes first in args and the rest follows the target, because the test puts the
// simulator's address second. When err keeps its empty default, standard error must be silent.
struct DispatchCase {
    std::vector<std::string> args; // after the target
    Lines out;
    int status;
    std::string err = ""; // hints
};

// What standard error says about a word that is no command.
std::string unknown_word(const std::string& word, const std::string& meant = "",
                         bool case_slip = true)
{
    // The expected standard error is the unknown-word line, an optional suggestion line, then the
    // fixed command list. The case-sensitivity note is added only when case_slip is set.
    std::string text = "Unknown command '" + word + "'\n";
    if (!meant.empty())
        text += "Did you mean '" + meant + "'?" +
                (case_slip ? " Command words are case-sensitive." : "") + "\n";
    // This list is in a different order than kCommandWords, and the tool's order must match it
    // exactly.
    text += "Commands: upgrade, recover, armupgrade, spiupgrade, fpgaflash, epcsdump, armdump, "
            "verify, startloader, reboot, pack, unpack, configure\n";
    return text;
}

// Words that answer without the bootloader: nothing may reach the controller.
TEST(Dispatch, WordsThatSendNothing)
{
    // An unknown word, even one differing only in case, prints "Exiting" and exits with 0, while
    // pack and configure exit with 1. The cases show that one or two edits ("upgrad", a swap in
    // "rebtoo", "pak") bring a suggestion without the case note. "epcsdumpxyz", three letters past
    // a command, and "go" bring none.
    const DispatchCase cases[] = {
        {{"pack"}, {"Not available"}, 1},
        {{"unpack"}, {"Exiting"}, 0},
        {{"configure", "file.bin"}, {"Not available in this release"}, 1},
        {{"Reboot"}, {"Exiting"}, 0, unknown_word("Reboot", "reboot")},
        {{"REBOOT"}, {"Exiting"}, 0, unknown_word("REBOOT", "reboot")},
        {{"frobnicate"}, {"Exiting"}, 0, unknown_word("frobnicate")},
        {{"Startloader"}, {"Exiting"}, 0, unknown_word("Startloader", "startloader")},
        // Typos of one or two edits; words further off, or short, suggest nothing.
        {{"upgrad"}, {"Exiting"}, 0, unknown_word("upgrad", "upgrade", false)},
        {{"upgrde"}, {"Exiting"}, 0, unknown_word("upgrde", "upgrade", false)},
        {{"rebtoo"}, {"Exiting"}, 0, unknown_word("rebtoo", "reboot", false)},
        {{"fpgaflsah"}, {"Exiting"}, 0, unknown_word("fpgaflsah", "fpgaflash", false)},
        {{"epcsdumpxyz"}, {"Exiting"}, 0, unknown_word("epcsdumpxyz")},
        {{"pak"}, {"Exiting"}, 0, unknown_word("pak", "pack", false)},
        {{"go"}, {"Exiting"}, 0, unknown_word("go")},
        // Help asked for anywhere: the usage, and nothing else.
        {{"--help"}, kUsage, 0},
        {{"upgrade", "--help"}, kUsage, 0},
        {{"reboot", "-h"}, kUsage, 0},
        // Commands that need a file, given none: the usage text, before any request.
        {{"upgrade"}, kUsage, 1},
        {{"recover"}, kUsage, 1},
        {{"armupgrade"}, kUsage, 1},
        {{"spiupgrade"}, kUsage, 1},
        {{"epcsdump"}, kUsage, 1},
        {{"fpgaflash"}, kUsage, 1},
    };
    // One simulator serves every case, and the final check on its empty request list shows that
    // none of these argument lists sent a datagram.
    SimController sim;
    for (const DispatchCase& c : cases) {
        // Example: {"configure", "file.bin"} becomes configure, the simulator's address, file.bin.
        std::vector<std::string> args{c.args[0], sim.address};
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        RunResult r = run_tool(args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(split_lines(r.out), c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
    EXPECT_TRUE(sim.server.requests().empty());
}

TEST(Startloader, ConfirmedAtTheFirstAttempt)
{
    SimController sim;
    RunResult r = run_tool({"startloader", sim.address});
    EXPECT_EQ(r.status, 0);
    // One request, one ready socket and the reply echoed between quotes, then the confirmation.
    EXPECT_EQ(split_lines(r.out),
              (Lines{"Sending bootstart packet", "Select returned 1",
                     "Got data, 'ECUREPLYU!AMBOOTLOADER'", "Bootloader replied", "Exiting"}));
    auto requests = sim.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The request goes out as the bare text shown, with no terminating byte.
    EXPECT_EQ(requests[0], bytes("ECUCOMMSU!STARTBOOTLOADER"));
    // Checks that the simulated controller acted on the request, not only that it answered.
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
    // The first reply carries text after the 22 compared bytes and is still accepted. The second
    // has a zero byte after "ECUREPLY", so only that much is printed and the comparison fails. The
    // third differs only in its last compared byte.
    const Case cases[] = {
        {"ECUREPLYU!AMBOOTLOADER, version 3", "ECUREPLYU!AMBOOTLOADER, version 3", true},
        {std::string("ECUREPLY\0U!AMBOOTLOADER", 23), "ECUREPLY", false},
        {"ECUREPLYU!AMBOOTLOADEX", "ECUREPLYU!AMBOOTLOADEX", false},
    };
    for (const Case& c : cases) {
        SimController sim;
        // Every request, whatever it holds, is answered with this case's fixed reply.
        sim.server.set_script([&](const auto&, const auto&, int) {
            return std::vector<sim::Outgoing>{{bytes(c.reply)}};
        });
        RunResult r = run_tool({"startloader", sim.address});
        Lines expected;
        // A refused reply leads to six sends in all, each printing three lines; a confirmed one
        // stops after the first.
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
        // A log of standard error has each refused reply's resend.
        std::string err;
        // Numbering starts at 2 because the first send follows no failed attempt, so a refused
        // reply gives five lines, for attempts 2 to 6.
        for (int attempt = 2; attempt <= 6 && !c.confirmed; ++attempt)
            err += "no valid answer from {target} while starting the bootloader, attempt " +
                   std::to_string(attempt) + " of 6\n";
        // The expected text carries {target}, which filled_in is given the simulator's address
        // for.
        err += c.confirmed ? closing_line("the bootloader runs")
                           : "Hint: no confirmation from a bootloader at {target}: check the "
                             "address, the cable, the controller's power, and that no firewall "
                             "keeps its UDP replies (from port 16161) out.\n";
        EXPECT_EQ(timeless(r.err), filled_in(err, "", sim.address));
        // The number of requests matches the attempts printed: 1 when confirmed, 6 when refused.
        EXPECT_EQ(sim.server.requests().size(), c.confirmed ? 1u : 6u);
    }
}

TEST(Reboot, ConfirmedAtTheFirstAttempt)
{
    SimController sim(true);
    RunResult r = run_tool({"reboot", sim.address});
    EXPECT_EQ(r.status, 0);
    // The reply read back is 16 bytes long and is accepted at once.
    EXPECT_EQ(split_lines(r.out), (Lines{"Select returned 1", "Received 16 bytes back",
                                         "Bootloader replied OK", "Exiting"}));
    // Nothing is left waiting: no word about the bootloader.
    EXPECT_EQ(timeless(r.err), closing_line("the controller was told to restart", false));
    auto requests = sim.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The request is the 16-byte text, sent as is.
    EXPECT_EQ(requests[0], bytes("ECUCOMMSRBREBOOT"));
    EXPECT_EQ(sim.model.mode, sim::Controller::Mode::application);
}

TEST(Reboot, InvalidReplyUsesAnAttempt)
{
    SimController sim;
    // The index counts requests from 0. The first reply is replaced by a 16-byte reply with the
    // wrong text and later ones pass the simulator's own reply through, so a reply of the right
    // length but wrong content costs one attempt and a resend.
    sim.server.set_script([](const auto&, const auto& reply, int index) {
        if (index == 0)
            return std::vector<sim::Outgoing>{{bytes("ECUREPLYMWREBOOT")}};
        return std::vector<sim::Outgoing>{{*reply}};
    });
    RunResult r = run_tool({"reboot", sim.address});
    // The status stays 0 after an invalid reply.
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
    // Every reply goes out with the flag set, which per this test's name sends it from another
    // port; the tool still accepts it.
    sim.server.set_script([](const auto&, const auto& reply, int) {
        return std::vector<sim::Outgoing>{{*reply, true}};
    });
    RunResult r = run_tool({"reboot", sim.address});
    EXPECT_EQ(split_lines(r.out), (Lines{"Select returned 1", "Received 16 bytes back",
                                         "Bootloader replied OK", "Exiting"}));
}

// A datagram left over from earlier is read first and costs one attempt; the
// reply behind it answers, taken from the queue instead of a resend (or, when
// it reaches the socket only after that look, during the resend's wait): a
// controller that answers once is not waited out.
TEST(Reboot, StaleDatagramConsumesAnAttemptAndTheReplyBehindItAnswers)
{
    SimController sim;
    // Only the first request is answered, with two datagrams: a 22-byte bootloader reply, then the
    // proper one. The second attempt must therefore find the proper reply already queued.
    sim.server.set_script([](const auto&, const auto& reply, int index) {
        std::vector<sim::Outgoing> out;
        if (index == 0)
            out = {{bytes("ECUREPLYU!AMBOOTLOADER")}, {*reply}};
        return out;
    });
    RunResult r = run_tool({"reboot", sim.address});
    EXPECT_EQ(split_lines(r.out),
              (Lines{"Select returned 1", "Received 22 bytes back", "Got an invalid reply",
                     "Select returned 1", "Received 16 bytes back", "Bootloader replied OK",
                     "Exiting"}));
    // One or two requests are allowed, depending on whether the queued reply is read before the
    // resend goes out or during its wait.
    EXPECT_LE(sim.server.requests().size(), 2u);
}

// A controller whose every answer is a stray datagram gets five requests, no more.
TEST(Reboot, StaleDatagramEveryTimeEndsAfterFiveRequests)
{
    SimController sim;
    // Every request gets the 22-byte bootloader reply, so each of the five attempts reads 22 bytes
    // and rejects them.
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
    // Polls for up to about a second until five requests are recorded, then requires exactly five,
    // which shows that no sixth was sent.
    for (int i = 0; i < 100 && sim.server.requests().size() < 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sim.server.requests().size(), 5u);
}

// The one case that waits for real time-outs: five 2-second waits.
TEST(Reboot, SilentControllerTimesOutAfterFiveAttempts)
{
    SimController sim;
    // An empty list sends nothing back, so each wait ends with select returning 0.
    sim.server.set_script([](const auto&, const auto&, int) { return std::vector<sim::Outgoing>{}; });
    RunResult r = run_tool({"reboot", sim.address});
    Lines expected(5, "Select returned 0");
    expected.push_back("Timed out or something");
    expected.push_back("Exiting");
    EXPECT_EQ(split_lines(r.out), expected);
    // Timing out still ends with status 0.
    EXPECT_EQ(r.status, 0);
    // The status stays 0; standard error says what happened and what to check.
    std::string err;
    for (int attempt = 2; attempt <= 5; ++attempt)
        err += "no valid answer from {target} while rebooting, attempt " + std::to_string(attempt) +
               " of 5\n";
    err += "Hint: no answer from {target} to the reboot request: check the address, the cable and "
           "the controller's power; a controller that restarted at once may not have answered.\n";
    EXPECT_EQ(r.err, filled_in(err, "", sim.address));
    EXPECT_EQ(sim.server.requests().size(), 5u);
    // Five waits of two seconds, less half a second of tolerance, give at least 9.5 seconds.
    EXPECT_GE(r.seconds, 9.5);
}

} // namespace
