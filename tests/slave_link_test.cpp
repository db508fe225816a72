// The slave processor over the USB slave link: spiupgrade through the
// link's retries and failures, and its refusal on a network target. The real
// tool on a simulated USB bus; the controller re-enumerates when its
// bootloader starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "hexgen.h"
#include "lines.h"
#include "sim_fixture.h"
#include "test_bytes.h"
#include "usb_script.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

// Two banks, the higher one with records starting above its first address,
// and on the way every retry path of the slave link: refused starts, refused
// and misechoed writes, a failed query exchange, a query whose unchecked
// bytes differ, refused and misechoed flash requests.
TEST_F(UsbProgramming, SpiupgradeProgramsTwoBanksThroughRetries)
{
    const std::vector<HexBlock> firmware = {{0x0000, random_bytes(40, 2)},
                                            {0x10010, random_bytes(37, 3)}};
    usb.bus.set_script(answer_except([](const Bytes& report, const Bytes& reply, int before)
                                         -> std::optional<sim::ReportResponse> {
        if (is(report, "SLS") && before == 0)
            return with_byte(reply, 9, '?');
        if (is(report, "SLW") && before <= 1)
            return with_byte(reply, 9, 'X');
        if (is(report, "SLW") && before == 3) // the second chunk's address echoed wrong
            return with_byte(reply, 6, uint8_t(reply[6] + 1));
        if (is(report, "SLQ") && before == 0) {
            sim::ReportResponse cut;
            cut.written = 10;
            return cut;
        }
        if (is(report, "SLQ") && before == 1) { // only bytes 1-3 count for a query
            Bytes changed = reply;
            std::fill(changed.begin() + 4, changed.begin() + 9, 0xEE);
            return with_byte(changed, 9, '*');
        }
        if (is(report, "SLF") && before == 0)
            return with_byte(reply, 9, 0x3F);
        if (is(report, "SLF") && before == 2)
            return with_byte(reply, 5, uint8_t(reply[5] ^ 1));
        return std::nullopt;
    }));
    RunResult r = run("spiupgrade", firmware);
    Bytes image = image_of(firmware);
    uint32_t others = 0;
    for (int w = 0; w < 8; ++w)
        if (w != 5)
            others += get_u32(image.data() + 4 * w);
    const uint32_t old_word5 = get_u32(image.data() + 20);
    put_u32(image.data() + 20, 0u - others);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(split_lines(r.out),
              concat_lines({usb_connected_lines(), {"Setting offset to 10000"}, kStartedOnNewDevice,
                      {"Error, return code 63 Retrying.", "Erasing bank 9",
                       "Writing 56 bytes to address 0", "Warning, return code 88 Retrying.",
                       "Warning, return code 88 Retrying.", "Retried successfully",
                       "cnt != OutReportSz, 10 vs 65", "Failed to exchange data",
                       "Warning, return code 69 Retrying.", "Retried successfully",
                       "Success at writing to memory", "Error, return code 63 at page 9. Retrying.",
                       "Received positive response to flash command for page 9", "Flash burned OK",
                       "Erasing bank 0", "Calculating boot vector checksum, it was " + hex(old_word5),
                       "new checksum " + hex(0u - others), "Writing 40 bytes to address 0",
                       // The burn's report with a wrong echo answers no request: it
                       // costs an attempt, and the request goes again at once.
                       "Success at writing to memory", "Error, return code 69 at page 0. Retrying.",
                       "Received positive response to flash command for page 0", "Flash burned OK",
                       "spiup exited successfully", "Exiting"}}))
        << r.out;

    // Bank 9 from its first address to the last record's end, in whole words.
    EXPECT_TRUE(slice(usb.model.slave_flash, 0x10000, 56) == slice(image, 0x10000, 56));
    EXPECT_TRUE(slice(usb.model.slave_flash, 0, 40) == slice(image, 0, 40));
    EXPECT_TRUE(std::all_of(usb.model.main_flash.begin(), usb.model.main_flash.end(),
                            [](uint8_t b) { return b == 0xFF; }));

    const std::vector<Bytes> writes = reports_of(usb, "SLW");
    ASSERT_EQ(writes.size(), 3u + 2u + 2u);
    EXPECT_EQ(writes[0], writes[2]); // resent byte for byte
    EXPECT_EQ(writes[3][4], 24);
    EXPECT_EQ(get_u32(writes[3].data() + 5), 32u);
    const std::vector<Bytes> burns = reports_of(usb, "SLF");
    ASSERT_EQ(burns.size(), 4u);
    EXPECT_EQ(std::vector<int>({burns[0][4], burns[0][5], burns[3][4], burns[3][5]}),
              std::vector<int>({9, 0xF6, 0, 0xFF}));
}

TEST_F(UsbProgramming, SpiupgradeFailures)
{
    struct Case {
        const char* what;
        const char* refused; // requests always refused
        int output_length;
        Lines tail;
        size_t refusal_lines;
    };
    const Case cases[] = {
        {"slave link never opens", "SLS", 65,
         {"Error, return code 63 Retrying.", "Timed out or something", "Spiup returned error", "Exiting"},
         500},
        {"chunk never accepted", "SLW", 65,
         {"Warning, return code 63 Retrying.", "Timed out or something", "Failed at writing to memory",
          "Spiup returned error", "Exiting"},
         100},
        {"flash request never accepted", "SLF", 65,
         {"Error, return code 63 at page 9. Retrying.", "Timed out or something",
          "Failed at burning flash", "Spiup returned error", "Exiting"},
         5},
        {"output reports too small", "", 40,
         {"USB reports too small for the slave link: output 40, input 65 bytes", "Spiup returned error",
          "Exiting"},
         0},
    };
    for (const Case& c : cases) {
        SimUsb fresh;
        sim::UsbControllerDevice device;
        device.output_length = c.output_length;
        fresh.bus.configure(device);
        const std::string refused = c.refused;
        fresh.bus.set_script(answer_except([refused](const Bytes& report, const Bytes& reply, int)
                                               -> std::optional<sim::ReportResponse> {
            if (!refused.empty() && is(report, refused.c_str()))
                return with_byte(reply, 9, '?');
            return std::nullopt;
        }));
        write_intel_hex(files.file("fw.hex"), {{0x10000, random_bytes(20, 4)}});
        RunResult r = run_usb_tool(fresh, {"spiupgrade", "usb", files.file("fw.hex")});
        EXPECT_EQ(r.status, 1) << c.what;
        const Lines out = split_lines(r.out);
        ASSERT_GE(out.size(), c.tail.size()) << c.what;
        EXPECT_EQ(Lines(out.end() - long(c.tail.size()), out.end()), c.tail) << c.what;
        if (c.refusal_lines > 0) {
            EXPECT_EQ(size_t(std::count(out.begin(), out.end(), c.tail[0])), c.refusal_lines) << c.what;
        } else {
            EXPECT_EQ(fresh.bus.reports().size(), 1u) << c.what; // the bootloader start alone
        }
        if (refused != "SLF") { // the model burns what it refuses only in the script's answer
            EXPECT_TRUE(std::all_of(fresh.model.slave_flash.begin(), fresh.model.slave_flash.end(),
                                    [](uint8_t b) { return b == 0xFF; }))
                << c.what;
        }
    }
}

// The slave is out of reach over the network: refused before anything is sent.
TEST(SpiupgradeNetwork, NeedsAUsbTarget)
{
    SimController sim;
    TempDir files;
    write_intel_hex(files.file("fw.hex"), {{0x10000, random_bytes(20, 4)}});
    RunResult r = run_tool({"spiupgrade", sim.address, files.file("fw.hex")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(split_lines(r.out),
              (Lines{"Slave processor programming needs a USB target", "Spiup returned error", "Exiting"}));
    EXPECT_TRUE(sim.server.requests().empty());
}

} // namespace
