// armdump through the real executable against a simulated controller whose
// main flash the tests preset, and the round trip armdump, armupgrade of the
// dump, verify of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "expected_flash.h"
#include "lines.h"
#include "process.h"
#include "sim_fixture.h"
#include "test_bytes.h"
#include "usb_fixture.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

size_t memory_reads(const SimController& sim)
{
    const auto requests = sim.server.requests();
    return size_t(std::count_if(requests.begin(), requests.end(), [](const Bytes& r) {
        return r.size() >= 10 && std::equal(r.begin() + 8, r.begin() + 10, "MR");
    }));
}

int hex_digits(const std::string& text, size_t at, size_t count)
{
    return std::stoi(text.substr(at, count), nullptr, 16);
}

// The bytes of the data records, placed by the type 02 records alone; fails
// the test on any other record type, a record other than 16 data bytes, or
// a checksum that does not hold.
Bytes decode_dump(const std::string& text)
{
    Bytes flash(kMainFlashBytes, 0xEE);
    uint32_t segment = 0;
    bool ended = false;
    for (const std::string& line : split_lines(text)) {
        EXPECT_FALSE(ended) << "a record after the end-of-file record";
        EXPECT_EQ(line[0], ':');
        const int count = hex_digits(line, 1, 2);
        const int address = hex_digits(line, 3, 4);
        const int type = hex_digits(line, 7, 2);
        int sum = 0;
        for (size_t i = 1; i + 1 < line.size(); i += 2)
            sum += hex_digits(line, i, 2);
        EXPECT_EQ(sum % 256, 0) << line;
        if (type == 0x02) {
            segment = uint32_t(hex_digits(line, 9, 4)) * 16;
        } else if (type == 0x00) {
            EXPECT_EQ(count, 16) << line;
            for (int i = 0; i < count; ++i)
                flash.at(segment + uint32_t(address + i)) = uint8_t(hex_digits(line, 9 + 2 * size_t(i), 2));
        } else {
            EXPECT_EQ(line, ":00000001FF");
            ended = true;
        }
    }
    EXPECT_TRUE(ended);
    return flash;
}

TEST(Armdump, WritesTheConfirmedFlash)
{
    struct Case {
        const char* name;
        const char* file;
        int damaged; // first replies for bank 9 damaged on the way
        size_t reads;
    };
    const Case cases[] = {
        {"raw", "flash.bin", 0, 2 * 504},
        {"Intel HEX", "flash.HEX", 0, 2 * 504},
        // The second pass finds the bank differing and reads it until two reads agree.
        {"a reply damaged once", "flash.bin", 1, 2 * 504 + 32},
    };
    for (const Case& c : cases) {
        SimController sim;
        sim.model.main_flash = random_bytes(kMainFlashBytes, 3);
        int damaged = 0;
        sim.server.set_script([&](const Bytes& request, const std::optional<Bytes>& reply, int) {
            std::vector<sim::Outgoing> out;
            if (!reply)
                return out;
            out.push_back({*reply});
            if (request.size() == 16 && std::equal(request.begin() + 8, request.begin() + 10, "MR") &&
                get_u32(request.data() + 10) == 0x10000 && damaged < c.damaged) {
                ++damaged;
                out.back().bytes[30] ^= 0x40;
            }
            return out;
        });
        TempDir dir;
        RunResult r = run_tool({"armdump", sim.address, dir.file(c.file)});
        EXPECT_EQ(r.status, 0) << c.name << r.err;
        EXPECT_EQ(split_lines(r.out).back(), "Exiting") << c.name;
        EXPECT_EQ(r.err.rfind("Done: 516096 bytes of the main flash dumped and confirmed into ", 0),
                  0u)
            << c.name << r.err;
        EXPECT_EQ(memory_reads(sim), c.reads) << c.name;
        const Bytes written = read_file(dir.file(c.file));
        const bool hex = std::string(c.file).ends_with(".HEX");
        EXPECT_TRUE((hex ? decode_dump(std::string(written.begin(), written.end())) : written) ==
                    sim.model.main_flash)
            << c.name;
        EXPECT_EQ(directory_listing(dir.path()), Lines{c.file}) << c.name;
    }
}

// A controller that stops answering part-way: the existing output is kept,
// and nothing is left beside it.
TEST(Armdump, SilentControllerLeavesTheOutputUntouched)
{
    SimController sim;
    sim.server.set_script([](const Bytes& request, const std::optional<Bytes>& reply, int) {
        std::vector<sim::Outgoing> out;
        if (reply && !(request.size() == 16 && get_u32(request.data() + 10) >= 0x40000 &&
                       std::equal(request.begin() + 8, request.begin() + 10, "MR")))
            out.push_back({*reply});
        return out;
    });
    TempDir dir;
    const Bytes previous = random_bytes(1000, 8);
    write_file(dir.file("flash.hex"), previous);
    RunResult r = run_tool({"armdump", sim.address, dir.file("flash.hex")});
    EXPECT_EQ(r.status, 1);
    const Lines lines = split_lines(r.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
              (Lines{"Timed out or something", "Error reading controller memory"}));
    EXPECT_EQ(read_file(dir.file("flash.hex")), previous);
    EXPECT_EQ(directory_listing(dir.path()), Lines{"flash.hex"});
}

// What armdump saved, armupgrade puts back and verify finds identical;
// over the network and over USB.
TEST(Armdump, RoundTripThroughArmupgradeAndVerify)
{
    const Bytes original = random_bytes(kMainFlashBytes, 21);
    {
        SimController sim;
        sim.model.main_flash = original;
        TempDir dir;
        const std::string dump = dir.file("saved.hex");
        ASSERT_EQ(run_tool({"armdump", sim.address, dump}).status, 0);
        std::fill(sim.model.main_flash.begin(), sim.model.main_flash.end(), uint8_t(0xFF));
        RunResult up = run_tool({"armupgrade", sim.address, dump});
        EXPECT_EQ(up.status, 0) << up.out;
        // All but the boot vector checksum, which armupgrade sets.
        EXPECT_TRUE(std::equal(original.begin() + 32, original.end(), sim.model.main_flash.begin() + 32));
        RunResult v = run_tool({"verify", sim.address, dump});
        EXPECT_EQ(v.status, 0);
        EXPECT_EQ(split_lines(v.out).back(), "Identical");
    }
    {
        SimUsb usb;
        // Bank 1 and bank 27 hold data; the rest is erased.
        usb.model.main_flash.assign(kMainFlashBytes, 0xFF);
        const Bytes some = random_bytes(0x1000, 22);
        std::copy(some.begin(), some.end(), usb.model.main_flash.begin() + 0x1000);
        std::copy(some.begin(), some.end(), usb.model.main_flash.begin() + 0x7D000);
        const Bytes before = usb.model.main_flash;
        const std::string dump = usb.dir.file("saved.hex");
        RunResult d = run_usb_tool(usb, {"armdump", "usb", dump});
        ASSERT_EQ(d.status, 0) << d.out;
        std::fill(usb.model.main_flash.begin() + 0x1000, usb.model.main_flash.begin() + 0x2000, uint8_t(0));
        EXPECT_EQ(run_usb_tool(usb, {"verify", "usb", dump}).status, 1);
        EXPECT_EQ(run_usb_tool(usb, {"armupgrade", "usb", dump}).status, 0);
        EXPECT_TRUE(std::equal(before.begin() + 32, before.end(), usb.model.main_flash.begin() + 32));
        RunResult v = run_usb_tool(usb, {"verify", "usb", dump});
        EXPECT_EQ(v.status, 0);
        EXPECT_EQ(split_lines(v.out).back(), "Identical");
    }
}

} // namespace
