// Replies doubled, damaged or late on a link that loses nothing: a copy costs
// nothing, anything else that answers no request costs an attempt once, the
// waits hold a slow reply, and the flash ends as the image says. The real executable against the simulated controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// Each command's reply comes just under its fixed wait and is taken at the
// first attempt: no request is sent twice. A quick resend command resends
// long before; its fixed wait holds under ZEVIREZ_FIXED_WAITS.
TEST_F(StrayReplies, EveryWaitHoldsAReplyJustUnderIt)
{
    struct Case {
        const char* kind;
        int delay_ms;
        const char* command; // armupgrade, fpgaflash or epcsdump
        bool fixed_waits;
        int resends; // of the slow request
    };
    const Case cases[] = {
        {"U!", 2500, "armupgrade", false, 0}, {"FL", 1500, "armupgrade", false, 0},
        {"EPER", 4500, "fpgaflash", false, 0}, {"EPWD", 1500, "fpgaflash", false, 0},
        {"MW", 1500, "armupgrade", true, 0},   {"MR", 1500, "armupgrade", true, 0},
        {"EPRD", 1500, "epcsdump", true, 0},   {"MW", 1500, "armupgrade", false, 1},
        {"MR", 1500, "armupgrade", false, 1},  {"EPRD", 1500, "epcsdump", false, 1},
    };
    write_intel_hex(dir.file("fw.hex"), {{0x1000, random_bytes(0x1000, 22)}});
    write_file(dir.file("fpga.rpd"), random_bytes(40000, 23));
    auto run = [&](const SimController& sim, const std::string& command, bool fixed_waits = false) {
        const std::string file = command == "armupgrade" ? dir.file("fw.hex")
                                 : command == "fpgaflash" ? dir.file("fpga.rpd")
                                                          : dir.file("dump.bin");
        if (fixed_waits)
            return run_process({"/usr/bin/env", "ZEVIREZ_FIXED_WAITS=1", tool_path(), command,
                                sim.address, file});
        return run_tool({command, sim.address, file});
    };
    for (const Case& c : cases) {
        if (c.fixed_waits && tool_is_windows())
            continue; // the environment is set through /usr/bin/env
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
        RunResult r = run(slow, c.command, c.fixed_waits);
        EXPECT_EQ(r.status, 0) << c.kind << "\n" << r.out;
        EXPECT_TRUE(*delayed) << c.kind;
        std::map<std::string, int> expected = kinds(clean);
        expected[c.kind] += c.resends;
        EXPECT_EQ(kinds(slow), expected) << c.kind << (c.fixed_waits ? ", fixed waits" : "");
        // Taken within its wait, not from the queue once the wait has ended
        // (seen where the command prints how its waits end: EPWD, U!).
        if (c.resends == 0) {
            EXPECT_EQ(r.out.find("Select returned 0"), std::string::npos) << c.kind;
        }
    }
}

// A link that loses a twentieth of the replies: each lost reply of a quick
// resend command costs one resend after about a round trip, and no reply
// that merely takes a round trip is resent.
TEST_F(StrayReplies, LossyLinkCostsOneResendPerLostReply)
{
    const size_t clean = clean_requests();
    for (uint64_t seed : {3, 4, 5}) {
        SimController sim;
        auto lost = std::make_shared<size_t>(0);
        sim.server.set_script(sim::fault_script({.drop = 0.05, .seed = seed},
                                                [lost](const std::string&) { ++*lost; }));
        RunResult r = armupgrade(sim);
        EXPECT_EQ(r.status, 0) << seed << "\n" << r.out;
        EXPECT_TRUE(flashed(sim)) << seed;
        EXPECT_EQ(sim.server.requests().size(), clean + *lost) << seed;
    }
}

// To a controller that stops answering, each request goes out at its waits
// until it is given up: FL and EPER at their fixed waits, five times; MW
// quickly at first and then at 2 s, until 10 s have passed since the first
// send; MW under ZEVIREZ_FIXED_WAITS like FL. Measured where the controller
// receives them.
TEST_F(StrayReplies, SilentControllerGetsEachRequestsPatience)
{
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* kind; // the first of these goes unanswered, and all after it
        const char* command;
        bool fixed_waits;
        int sends;      // 0: at least five
        int wait_ms;    // between sends; 0: quick, doubling to 2 s
    };
    const Case cases[] = {
        {"FL", "armupgrade", false, 5, 2000},
        {"EPER", "fpgaflash", false, 5, 5000},
        {"MW", "armupgrade", false, 0, 0},
        {"MW", "armupgrade", true, 5, 2000},
    };
    write_intel_hex(dir.file("fw.hex"), {{0x1000, random_bytes(0x1000, 22)}});
    write_file(dir.file("fpga.rpd"), random_bytes(100, 23));
    struct Outcome {
        RunResult run;
        std::vector<Clock::time_point> sends;
        Clock::time_point ended;
    };
    std::vector<Outcome> outcomes(std::size(cases));
    std::vector<std::unique_ptr<SimController>> sims;
    std::vector<std::thread> runs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        if (c.fixed_waits && tool_is_windows())
            continue;
        sims.push_back(std::make_unique<SimController>());
        auto mutex = std::make_shared<std::mutex>();
        auto silent = std::make_shared<bool>(false);
        Outcome* outcome = &outcomes[i];
        const std::string kind = c.kind;
        sims.back()->server.set_script([=](const Bytes& request, const std::optional<Bytes>& reply, int) {
            std::vector<sim::Outgoing> out;
            std::lock_guard lock(*mutex);
            if (kind_of(request) == kind) {
                *silent = true;
                outcome->sends.push_back(Clock::now());
            }
            if (reply && !*silent)
                out.push_back({*reply});
            return out;
        });
        const std::string address = sims.back()->address;
        const std::string file = std::string(c.command) == "armupgrade" ? dir.file("fw.hex") : dir.file("fpga.rpd");
        runs.emplace_back([=] {
            std::vector<std::string> argv = {tool_path(), c.command, address, file};
            if (c.fixed_waits)
                argv.insert(argv.begin(), {"/usr/bin/env", "ZEVIREZ_FIXED_WAITS=1"});
            outcome->run = run_process(argv);
            outcome->ended = Clock::now();
        });
    }
    for (std::thread& run : runs)
        run.join();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Outcome& o = outcomes[i];
        if (c.fixed_waits && tool_is_windows())
            continue;
        const std::string what = std::string(c.kind) + (c.fixed_waits ? ", fixed waits" : "");
        EXPECT_EQ(o.run.status, 1) << what;
        EXPECT_NE(o.run.out.find("Timed out or something"), std::string::npos) << what;
        ASSERT_FALSE(o.sends.empty()) << what;
        auto ms = [](Clock::duration d) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        };
        if (c.sends > 0)
            EXPECT_EQ(int(o.sends.size()), c.sends) << what;
        else
            EXPECT_GT(o.sends.size(), 5u) << what;
        // The last wait ends with the run; every wait is taken in full.
        std::vector<Clock::time_point> ends(o.sends.begin() + 1, o.sends.end());
        ends.push_back(o.ended);
        long previous = 0;
        for (size_t k = 0; k + 1 < ends.size(); ++k) {
            const long gap = long(ms(ends[k] - o.sends[k]));
            if (c.wait_ms > 0) {
                EXPECT_GE(gap, c.wait_ms - 20) << what << ", send " << k + 1;
                EXPECT_LE(gap, c.wait_ms + 500) << what << ", send " << k + 1;
            } else {
                EXPECT_LE(gap, 2500) << what << ", send " << k + 1;
                if (k + 2 < ends.size()) { // the last is cut to end at 10 s
                    EXPECT_GE(gap + 50, previous) << what << ", send " << k + 1 << ": waits never shrink";
                }
                if (k == 0) {
                    EXPECT_LT(gap, 500) << what << ": the first resend is quick";
                }
            }
            previous = gap;
        }
        // Given up no sooner than the fixed attempts would have been.
        EXPECT_GE(ms(o.ended - o.sends.front()), (c.wait_ms > 0 ? c.wait_ms : 2000) * 5 - 20) << what;
    }
}

} // namespace
