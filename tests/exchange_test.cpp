// Replies doubled, damaged or late on a link that loses nothing: a copy costs
// nothing, anything else that answers no request costs an attempt once, the
// waits hold a slow reply, and the flash ends as the image says. The real executable against the simulated controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "expected_flash.h"
#include "faults.h"
#include "hexgen.h"
#include "process.h"
#include "sim_fixture.h"
#include "test_bytes.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

// The command letters of a request: "U!" for the bootloader start, four
// letters for the EPCS commands, two for the others.
std::string kind_of(const Bytes& request)
{
    if (request.size() < 10 || !has_text(request.data(), "ECUCOMMS"))
        return "?";
    const size_t letters = has_text(request.data() + 8, "EP") ? 4 : 2;
    return std::string(request.begin() + 8, request.begin() + 8 + long(letters));
}

std::map<std::string, int> kinds(const SimController& sim)
{
    std::map<std::string, int> counts;
    for (const Bytes& r : sim.server.requests())
        ++counts[kind_of(r)];
    return counts;
}

// Banks 1 to 3 of the main flash: twelve memory writes, three burns, twelve reads.
const Bytes kBanks = random_bytes(0x3000, 21);

struct StrayReplies : testing::Test {
    TempDir dir;

    RunResult armupgrade(const SimController& sim)
    {
        write_intel_hex(dir.file("fw.hex"), {{0x1000, kBanks}});
        return run_tool({"armupgrade", sim.address, dir.file("fw.hex")});
    }

    static bool flashed(const SimController& sim)
    {
        return Bytes(sim.model.main_flash.begin() + 0x1000, sim.model.main_flash.begin() + 0x4000) ==
               kBanks;
    }

    size_t clean_requests()
    {
        SimController clean;
        EXPECT_EQ(armupgrade(clean).status, 0);
        return clean.server.requests().size();
    }
};

// A copy of a reply, whenever it comes, answers a request already answered:
// it is dropped, and no request is sent twice.
TEST_F(StrayReplies, DoubledRepliesCostNothing)
{
    struct Case {
        const char* what;
        sim::FaultSettings faults;
    };
    const Case cases[] = {
        {"a tenth of the replies doubled", {.duplicate = 0.1, .seed = 1}},
        {"a tenth of the replies doubled", {.duplicate = 0.1, .seed = 2}},
        {"every reply doubled, back to back", {.duplicate = 1, .seed = 1}},
        {"every reply doubled, copy 0-3 ms later", {.duplicate = 1, .delay_ms = 3, .seed = 1}},
        {"every reply doubled, copy 2 s later", {.duplicate = 1, .copy_after_ms = 2000, .seed = 1}},
    };
    const Bytes epcs = random_bytes(kEpcsBytes, 24);
    Bytes dumped(epcs.size());
    std::transform(epcs.begin(), epcs.end(), dumped.begin(), reverse_bits);
    for (const char* command : {"armupgrade", "epcsdump"}) {
        const bool dump = std::string(command) == "epcsdump";
        auto run = [&](SimController& sim) {
            if (!dump)
                return armupgrade(sim);
            sim.model.epcs_flash = epcs;
            return run_tool({command, sim.address, dir.file("dump.bin")});
        };
        SimController clean;
        ASSERT_EQ(run(clean).status, 0) << command;
        const size_t clean_requests = clean.server.requests().size();
        for (const Case& c : cases) {
            SimController sim;
            auto doubled = std::make_shared<size_t>(0);
            sim.server.set_script(sim::fault_script(c.faults, [doubled](const std::string& note) {
                *doubled += note == "reply sent twice";
            }));
            RunResult r = run(sim);
            EXPECT_EQ(r.status, 0) << command << ", " << c.what << "\n" << r.out;
            EXPECT_TRUE(dump ? read_file(dir.file("dump.bin")) == dumped : flashed(sim))
                << command << ", " << c.what;
            EXPECT_GT(*doubled, 0u) << command << ", " << c.what;
            EXPECT_EQ(sim.server.requests().size(), clean_requests) << command << ", " << c.what;
            EXPECT_EQ(r.out.find("Got an invalid reply"), std::string::npos) << command << ", " << c.what;
        }
    }
}

// Damaged replies beside copies: a damaged reply costs its attempt with its
// line and the request goes again at once, also right after a copy was
// dropped; a reply queued behind a damaged one is taken instead of resending.
TEST_F(StrayReplies, DamagedRepliesBesideCopies)
{
    struct Case {
        const char* what;
        // What the controller sends for the n-th memory write the first time
        // (`again`: for one sent before), its own reply given.
        std::function<std::vector<sim::Outgoing>(int n, bool again, const Bytes& reply,
                                                 const Bytes& previous)>
            answer;
        size_t most_extra_requests;
        int invalid_lines;
    };
    auto damaged = [](Bytes reply) {
        reply[12] ^= 0x40;
        return reply;
    };
    const Case cases[] = {
        {"a damaged reply after a copy of the previous one: resent at once",
         [&](int n, bool again, const Bytes& reply, const Bytes& previous) -> std::vector<sim::Outgoing> {
             if (n == 2 && !again)
                 return {{previous}, {damaged(reply)}};
             return {{reply}};
         },
         1, 1},
        // The discard before the resend finds the reply to the first attempt
        // (should it reach the socket only after that look, the resend goes,
        // and the reply answers during its wait). The next write's damaged
        // reply then costs its attempt, with its line, never a silent wait
        // for a reply wrongly taken as due.
        {"a reply queued behind a damaged one, then a damaged reply",
         [&](int n, bool again, const Bytes& reply, const Bytes&) -> std::vector<sim::Outgoing> {
             if (n == 2 && !again)
                 return {{damaged(reply)}, {reply}};
             if (n == 3 && !again)
                 return {{damaged(reply)}};
             return {{reply}};
         },
         2, 2},
    };
    SimController clean;
    ASSERT_EQ(armupgrade(clean).status, 0);
    for (const Case& c : cases) {
        SimController sim;
        auto writes = std::make_shared<std::map<Bytes, int>>();
        auto previous = std::make_shared<Bytes>();
        sim.server.set_script([&, writes, previous](const Bytes& request, const std::optional<Bytes>& reply, int) {
            std::vector<sim::Outgoing> out;
            if (!reply)
                return out;
            if (kind_of(request) == "MW") {
                const bool again = writes->contains(request);
                if (!again)
                    (*writes)[request] = int(writes->size());
                out = c.answer((*writes)[request], again, *reply, *previous);
            } else {
                out = {{*reply}};
            }
            *previous = *reply;
            return out;
        });
        RunResult r = armupgrade(sim);
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out;
        EXPECT_TRUE(flashed(sim)) << c.what;
        EXPECT_GT(sim.server.requests().size(), clean.server.requests().size()) << c.what;
        EXPECT_LE(sim.server.requests().size(), clean.server.requests().size() + c.most_extra_requests)
            << c.what;
        int invalid = 0;
        for (const std::string& line : split_lines(r.out))
            invalid += line == "Got an invalid reply";
        EXPECT_EQ(invalid, c.invalid_lines) << c.what << "\n" << r.out;
    }
}

// One reply leaves 2.2 s late, past its 2-second wait: the request goes out
// again and one of the two replies answers it; the other, whenever it comes,
// is dropped as a leftover. So the late request is the one request sent (and
// done by the controller) twice, and nothing else is sent again.
TEST_F(StrayReplies, OneLateReplyCostsOneResendOfItsRequest)
{
    SimController clean;
    ASSERT_EQ(armupgrade(clean).status, 0);
    std::map<Bytes, int> clean_sent;
    for (const Bytes& request : clean.server.requests())
        ++clean_sent[request];
    for (const char* late_kind : {"MW", "FL", "MR"}) {
        SimController sim;
        auto seen = std::make_shared<int>(0);
        auto late_request = std::make_shared<Bytes>();
        const std::string wanted = late_kind;
        sim.server.set_script([=](const Bytes& request, const std::optional<Bytes>& reply, int) {
            std::vector<sim::Outgoing> out;
            if (!reply)
                return out;
            // The second request of the kind: the middle of the command.
            const bool late = kind_of(request) == wanted && (*seen)++ == 1;
            if (late)
                *late_request = request;
            out.push_back({*reply, false, late ? 2200 : 0});
            return out;
        });
        RunResult r = armupgrade(sim);
        EXPECT_EQ(r.status, 0) << late_kind << "\n" << r.out;
        EXPECT_TRUE(flashed(sim)) << late_kind;
        std::map<Bytes, int> expected = clean_sent;
        ++expected[*late_request];
        std::map<Bytes, int> sent;
        for (const Bytes& request : sim.server.requests())
            ++sent[request];
        EXPECT_EQ(sent, expected) << late_kind;
        EXPECT_EQ(kinds(sim)["FL"], wanted == "FL" ? 4 : 3) << late_kind;
    }
}

// Each command's reply comes just under its wait and is taken at the first
// attempt: no request is sent twice.
TEST_F(StrayReplies, EveryWaitHoldsAReplyJustUnderIt)
{
    struct Case {
        const char* kind;
        int delay_ms;
        const char* command; // armupgrade, fpgaflash or epcsdump
    };
    const Case cases[] = {
        {"U!", 2500, "armupgrade"}, {"MW", 1500, "armupgrade"}, {"MR", 1500, "armupgrade"},
        {"FL", 1500, "armupgrade"}, {"EPER", 4500, "fpgaflash"}, {"EPWD", 1500, "fpgaflash"},
        {"EPRD", 1500, "epcsdump"},
    };
    write_intel_hex(dir.file("fw.hex"), {{0x1000, random_bytes(0x1000, 22)}});
    write_file(dir.file("fpga.rpd"), random_bytes(40000, 23));
    auto run = [&](const SimController& sim, const std::string& command) {
        const std::string file = command == "armupgrade" ? dir.file("fw.hex")
                                 : command == "fpgaflash" ? dir.file("fpga.rpd")
                                                          : dir.file("dump.bin");
        return run_tool({command, sim.address, file});
    };
    for (const Case& c : cases) {
        SimController clean;
        ASSERT_EQ(run(clean, c.command).status, 0) << c.kind;
        SimController slow;
        auto delayed = std::make_shared<bool>(false);
        const std::string kind = c.kind;
        const int delay = c.delay_ms;
        slow.server.set_script([=](const Bytes& request, const std::optional<Bytes>& reply, int) {
            std::vector<sim::Outgoing> out;
            if (!reply)
                return out;
            const bool late = kind_of(request) == kind && !*delayed;
            *delayed = *delayed || late;
            out.push_back({*reply, false, late ? delay : 0});
            return out;
        });
        RunResult r = run(slow, c.command);
        EXPECT_EQ(r.status, 0) << c.kind << "\n" << r.out;
        EXPECT_TRUE(*delayed) << c.kind;
        EXPECT_EQ(kinds(slow), kinds(clean)) << c.kind << ": a request was sent again";
    }
}

} // namespace
