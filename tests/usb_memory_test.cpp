// The memory commands over USB, under armupgrade. The real tool on a
// simulated USB bus; the controller re-enumerates when its bootloader starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "hexgen.h"
#include "lines.h"
#include "test_bytes.h"
#include "usb_script.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

const Lines kConnectedAndStarted = concat_lines({usb_connected_lines(), kStartedOnNewDevice});

// ---- Main processor over USB ----------------------------------------------

// 4 KiB in 24-byte chunks with a refused and a misechoed memory write and a
// refused flash request along the way; the bank reads back equal.
TEST_F(UsbProgramming, ArmupgradeProgramsAndVerifiesABank)
{
    const std::vector<HexBlock> firmware = {{0x2010, random_bytes(50, 1)}};
    usb.bus.set_script(answer_except([](const Bytes& report, const Bytes& reply, int before)
                                         -> std::optional<sim::ReportResponse> {
        if (is(report, "MW") && before == 0)
            return with_byte(reply, 8, 2);
        if (is(report, "MW") && before == 1)
            return with_byte(reply, 3, 0x55);
        if (is(report, "FL") && before == 0)
            return with_byte(reply, 9, 0);
        return std::nullopt;
    }));
    RunResult r = run("armupgrade", firmware);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(split_lines(r.out),
              concat_lines({kConnectedAndStarted,
                      {"Erasing bank 2", "Error, return code 2 at address 0. Retrying.",
                       "Error, return code 1 at address 0. Retrying.", "Success at writing to memory",
                       "Failed, return code 0", "Flash verified OK", "Exiting"}}));

    const Bytes image = image_of(firmware);
    EXPECT_TRUE(slice(usb.model.main_flash, 0x2000, 0x1000) == slice(image, 0x2000, 0x1000));
    const std::vector<Bytes> writes = reports_of(usb, "MW");
    ASSERT_EQ(writes.size(), 2u + 171u); // 170 of 24 bytes and one of 16, two resent
    Bytes first(65, 0);
    put_text(first.data() + 1, "MW");
    first[7] = 24;
    std::copy_n(image.begin() + 0x2000, 24, first.begin() + 8);
    EXPECT_EQ(writes[0], first);
    EXPECT_EQ(writes[2], first); // resent byte for byte
    EXPECT_EQ(get_u32(writes.back().data() + 3), 0xFF0u);
    EXPECT_EQ(writes.back()[7], 16);
    // Each request sets its own fields only: the rest of the report goes out as
    // the previous request left it (the burn carries the last write's address
    // and data, the first read the burn's bank).
    const std::vector<Bytes> burns = reports_of(usb, "FL");
    ASSERT_EQ(burns.size(), 2u);
    Bytes burn = writes.back();
    put_text(burn.data() + 1, "FL");
    burn[7] = 2;
    burn[8] = 0xFD;
    EXPECT_EQ(burns[0], burn);
    const std::vector<Bytes> reads = reports_of(usb, "MR");
    ASSERT_EQ(reads.size(), 171u);
    Bytes read = burn;
    put_text(read.data() + 1, "MR");
    put_u32(read.data() + 3, 0x2000);
    read[7] = 24;
    EXPECT_EQ(reads[0], read);
}

TEST_F(UsbProgramming, ArmupgradeFailures)
{
    struct Case {
        const char* what;
        int output_length;
        bool refuse_every_write;
        Lines tail;
        size_t writes_sent;
    };
    Lines refusals(5, "Error, return code 2 at address 0. Retrying.");
    const Case cases[] = {
        {"every write refused", 65, true,
         concat_lines({refusals, {"Timed out or something", "Failed at writing to memory", "Exiting"}}), 5},
        {"output reports too small", 31, false,
         {"USB reports too small for memory transfers: output 31, input 65 bytes",
          "Failed at writing to memory", "Exiting"},
         0},
    };
    for (const Case& c : cases) {
        SimUsb fresh;
        sim::UsbControllerDevice device;
        device.output_length = c.output_length;
        fresh.bus.configure(device);
        if (c.refuse_every_write)
            fresh.bus.set_script(answer_except([](const Bytes& report, const Bytes& reply, int)
                                                   -> std::optional<sim::ReportResponse> {
                if (is(report, "MW"))
                    return with_byte(reply, 8, 2);
                return std::nullopt;
            }));
        write_intel_hex(files.file("fw.hex"), {{0x2010, random_bytes(50, 1)}});
        RunResult r = run_usb_tool(fresh, {"armupgrade", "usb", files.file("fw.hex")});
        EXPECT_EQ(r.status, 1) << c.what;
        const Lines out = split_lines(r.out);
        ASSERT_GE(out.size(), c.tail.size()) << c.what;
        EXPECT_EQ(Lines(out.end() - long(c.tail.size()), out.end()), c.tail) << c.what;
        EXPECT_EQ(reports_of(fresh, "MW").size(), c.writes_sent) << c.what;
        EXPECT_TRUE(reports_of(fresh, "FL").empty()) << c.what;
    }
}

// Stray and late input reports: a copy of a reply costs nothing, anything
// else one attempt at most, and a stale report left queued by an earlier
// exchange is thrown away rather than read as an answer.
TEST_F(UsbProgramming, StrayReportsCostOneAttemptAndStaleOnesAreDiscarded)
{
    struct Case {
        const char* what;
        Change change;
        size_t writes, burns; // reports sent
    };
    const Case cases[] = {
        {"a doubled memory-write reply",
         [](const Bytes& report, const Bytes& reply, int before) -> std::optional<sim::ReportResponse> {
             if (!is(report, "MW") || before != 3)
                 return std::nullopt;
             sim::ReportResponse twice;
             twice.inputs = {reply, reply};
             return twice;
         },
         171, 1},
        // Past the 5-second read: the write goes again (the fifth report), and
        // the late report, coming while the next write waits for its slow
        // reply, is dropped as a copy of a reply already had.
        {"a late memory-write reply",
         [](const Bytes& report, const Bytes& reply, int before) -> std::optional<sim::ReportResponse> {
             if (!is(report, "MW") || (before != 3 && before != 5))
                 return std::nullopt;
             sim::ReportResponse late;
             late.inputs = {reply};
             late.inputs_after_ms = before == 3 ? 5500 : 1000;
             return late;
         },
         171 + 1, 1},
        // The last write is refused and followed by a report that would pass
        // for the burn's confirmation; the burn itself is refused once.
        {"a stale burn confirmation",
         [](const Bytes& report, const Bytes& reply, int before) -> std::optional<sim::ReportResponse> {
             if (is(report, "MW") && get_u32(report.data() + 3) == 0xFF0 && before == 170) {
                 sim::ReportResponse refused = with_byte(reply, 8, 2);
                 Bytes stale = reply;
                 stale[1] = 'F';
                 stale[2] = 'L';
                 stale[9] = 1;
                 refused.inputs.push_back(stale);
                 return refused;
             }
             if (is(report, "FL") && before == 0)
                 return with_byte(reply, 9, 0);
             return std::nullopt;
         },
         171 + 1, 2},
    };
    for (const Case& c : cases) {
        SimUsb fresh;
        fresh.bus.set_script(answer_except(c.change));
        const std::vector<HexBlock> firmware = {{0x2010, random_bytes(50, 1)}};
        write_intel_hex(files.file("fw.hex"), firmware);
        RunResult r = run_usb_tool(fresh, {"armupgrade", "usb", files.file("fw.hex")});
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out;
        EXPECT_TRUE(slice(fresh.model.main_flash, 0x2000, 0x1000) == slice(image_of(firmware), 0x2000, 0x1000))
            << c.what;
        EXPECT_EQ(reports_of(fresh, "MW").size(), c.writes) << c.what;
        EXPECT_EQ(reports_of(fresh, "FL").size(), c.burns) << c.what;
    }
}

// A device that stops answering is given up after three silent reads (15 s),
// not after every attempt's wait.
TEST_F(UsbProgramming, SilentDeviceIsGivenUpAfterThreeReads)
{
    usb.bus.set_script(answer_except([](const Bytes& report, const Bytes&, int) -> std::optional<sim::ReportResponse> {
        if (is(report, "MW"))
            return sim::ReportResponse{};
        return std::nullopt;
    }));
    RunResult r = run("armupgrade", {{0x2010, random_bytes(50, 1)}});
    EXPECT_EQ(r.status, 1);
    const Lines out = split_lines(r.out);
    const Lines tail = {"Error reading", "Failed to exchange data", "Timed out or something",
                        "Failed at writing to memory", "Exiting"};
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(Lines(out.end() - long(tail.size()), out.end()), tail);
    EXPECT_EQ(reports_of(usb, "MW").size(), 3u);
}

} // namespace
