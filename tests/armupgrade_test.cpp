// Main processor programming through the real executable against the
// simulated controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "hexgen.h"
#include "hints.h"
#include "lines.h"
#include "process.h"
#include "sim_fixture.h"
#include "test_bytes.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

// Main flash length that images are built to. Banks 0-7 are 4 KiB each, banks 8-21 are 32 KiB each
// and banks 22-27 are 4 KiB each, adding up to exactly 0x8000 + 0x70000 + 0x6000 = 0x7E000.
constexpr uint32_t kFlashSize = 0x7E000;

// Maps a bank number 0-27 to its first byte: bank 5 gives 0x5000, bank 9 gives 0x8000 + 1 × 0x8000
// = 0x10000, and bank 23 gives 0x78000 + 0x1000 = 0x79000. Numbers outside 0-27 are not checked
// and give addresses past the flash.
uint32_t bank_start(int n)
{
    return n < 8 ? uint32_t(n) * 0x1000 : n < 22 ? 0x8000 + uint32_t(n - 8) * 0x8000
                                                 : 0x78000 + uint32_t(n - 22) * 0x1000;
}
// Length of bank n in the same layout as bank_start, so bank_start(n) + bank_size(n) equals
// bank_start(n + 1) for n up to 26. Bank 27 ends at 0x7D000 + 0x1000 = kFlashSize.
uint32_t bank_size(int n) { return n >= 8 && n < 22 ? 0x8000 : 0x1000; }

// The four lines printed while the bootloader is started. Expected outputs splice them in after
// any 'Setting offset' lines, because the whole file is loaded before the controller is contacted.
const Lines kStart = {"Sending bootstart packet", "Select returned 1",
                      "Got data, 'ECUREPLYU!AMBOOTLOADER'", "Bootloader replied"};

// The run's lines without the per-datagram chatter of the memory commands.
Lines progress(const std::string& out)
{
    Lines lines;
    // rfind at position 0 matches only at the start of a line. This drops every line beginning
    // 'CRC is ' and the exact line 'Returncode is 1', which repeat per request and would tie
    // expected lists to request counts.
    for (const std::string& line : split_lines(out))
        if (line.rfind("CRC is ", 0) != 0 && line != "Returncode is 1")
            lines.push_back(line);
    return lines;
}

// Bank numbers of the FL requests, in order.
std::vector<int> burnt_banks(const SimController& sim)
{
    std::vector<int> banks;
    // Keeps requests of exactly 16 bytes carrying ECUCOMMSFL and takes byte 14 as the bank. The
    // list follows send order, so a bank burnt twice would appear twice.
    for (const Bytes& r : sim.server.requests())
        if (r.size() == 16 && has_text(r.data(), "ECUCOMMSFL"))
            banks.push_back(r[14]);
    return banks;
}

bool is_read_of(const Bytes& request, uint32_t from, uint32_t to)
{
    // True for a 16-byte memory-read request whose 32-bit address at byte 10 lies in [from, to).
    // The upper bound is exclusive, so (0x3000, 0x3001) matches only a read that starts exactly at
    // 0x3000.
    return request.size() == 16 && has_text(request.data(), "ECUCOMMSMR") &&
           get_u32(request.data() + 10) >= from && get_u32(request.data() + 10) < to;
}

// The boot vector words add up to zero once word 5 is fixed.
uint32_t fixed_word5(const Bytes& image)
{
    uint32_t sum = 0;
    for (int w = 0; w < 8; ++w)
        if (w != 5)
            sum += get_u32(image.data() + 4 * w);
    // 0u - sum negates with unsigned wrap-around, so all eight words then add up to zero modulo
    // 2^32. If the seven other words sum to 0x10, word 5 becomes 0xFFFFFFF0.
    return 0u - sum;
}

Lines bank_ok(int n, const Bytes* image = nullptr)
{
    Lines lines{"Erasing bank " + std::to_string(n)};
    // Only bank 0 reports the boot vector checksum, and only there is image dereferenced, so
    // callers must pass it for bank 0. The old value is word 5 at byte offset 20 of the loaded
    // image, and the new one is fixed_word5 of it.
    if (n == 0)
        lines.insert(lines.end(),
                     {"Calculating boot vector checksum, it was " + hex(get_u32(image->data() + 20)),
                      "new checksum " + hex(fixed_word5(*image))});
    lines.insert(lines.end(), {"Success at writing to memory", "Flash verified OK"});
    return lines;
}

// Each test gets its own simulator and temporary directory. Tests with several cases build a fresh
// SimController per case instead, so one case's flash contents and request log do not reach the
// next.
struct ArmUpgrade : testing::Test {
    SimController sim;
    TempDir dir;

    RunResult run(const std::vector<HexBlock>& blocks)
    {
        // Writes the blocks as fw.hex in the test's directory and runs armupgrade against the
        // fixture's simulator, returning status and captured output.
        write_intel_hex(dir.file("fw.hex"), blocks);
        return run_tool({"armupgrade", sim.address, dir.file("fw.hex")});
    }
};

TEST_F(ArmUpgrade, FullImageProgramsEveryBank)
{
    // Seed 1 fills every byte of the flash with random data, so all 28 banks hold data and all of
    // them are programmed.
    const Bytes image = random_bytes(kFlashSize, 1);
    RunResult r = run({{0, image}});
    EXPECT_EQ(r.status, 0) << r.out;

    // The whole file is loaded before the bootloader start.
    Lines expected;
    // The loader reports one offset per 64 KiB region after the first. Regions 1 to 7 give 10000
    // up to 70000, because 0x7E000 ends inside region 7.
    for (uint32_t region = 1; region < 8; ++region)
        expected.push_back("Setting offset to " + hex(region << 16));
    expected = concat_lines({expected, kStart});
    // Banks go from 27 down to 0, so bank 0, with its boot vector checksum, is the last one
    // written.
    for (int n = 27; n >= 0; --n)
        expected = concat_lines({expected, bank_ok(n, &image)});
    expected.push_back("Exiting");
    EXPECT_EQ(progress(r.out), expected);

    // The flash must equal the image except for word 5, which the tool replaces with the value
    // that makes the vector sum zero.
    Bytes programmed = image;
    put_u32(programmed.data() + 20, fixed_word5(image));
    EXPECT_TRUE(sim.model.main_flash == programmed);
    std::vector<int> descending;
    for (int n = 27; n >= 0; --n)
        descending.push_back(n);
    EXPECT_EQ(burnt_banks(sim), descending);
    // The count is one bootloader start, 28 burns, and two runs of 504 requests for the memory
    // writes and their read-backs; 504 × 1024 is exactly 0x7E000.
    EXPECT_EQ(sim.server.requests().size(), 1u + 504 + 28 + 504);
}

// Only marked banks go, highest first; bank 0 gets its checksum just before it is sent.
TEST_F(ArmUpgrade, OnlyMarkedBanksInDescendingOrder)
{
    struct Case {
        std::vector<HexBlock> blocks;
        std::vector<int> banks;
    };
    // First case: 64 bytes at 0x100 lie in bank 0, and 32 bytes at 0x10010 lie in bank 9
    // (0x10000-0x17FFF). Second case: 16 bytes from 0x5FF8 end at 0x6007, so 8 bytes fall in bank
    // 5 and 8 in bank 6.
    const Case cases[] = {
        {{{0x0100, random_bytes(64, 2)}, {0x10010, random_bytes(32, 3)}}, {9, 0}},
        {{{0x5FF8, random_bytes(16, 4)}}, {6, 5}}, // one record, two banks
    };
    for (const Case& c : cases) {
        // A fresh simulator per case, because the fixture's simulator would keep the first case's
        // flash and request log.
        SimController fresh;
        write_intel_hex(dir.file("fw.hex"), c.blocks);
        RunResult r = run_tool({"armupgrade", fresh.address, dir.file("fw.hex")});
        EXPECT_EQ(r.status, 0) << r.out;

        // Bytes of a programmed bank that no block covers are expected to read zero, as in this
        // zero-filled image. For example, bank 9 must read zero everywhere except its 32 bytes.
        Bytes image(kFlashSize, 0);
        for (const HexBlock& b : c.blocks)
            std::copy(b.bytes.begin(), b.bytes.end(), image.begin() + b.address);
        Lines expected;
        // Only the first case has a block above 0xFFFF, so only that case prints an offset line.
        if (c.blocks.back().address > 0xFFFF)
            expected.push_back("Setting offset to 10000");
        expected = concat_lines({expected, kStart});
        for (int n : c.banks)
            expected = concat_lines({expected, bank_ok(n, &image)});
        expected.push_back("Exiting");
        EXPECT_EQ(progress(r.out), expected);
        EXPECT_EQ(burnt_banks(fresh), c.banks);

        // Programmed banks hold the image; all others are untouched.
        if (c.banks.back() == 0)
            put_u32(image.data() + 20, fixed_word5(image));
        // Banks that were not programmed must read 0xFF throughout, showing that no erase or write
        // reached them.
        for (int n = 0; n < 28; ++n) {
            const bool programmed = std::find(c.banks.begin(), c.banks.end(), n) != c.banks.end();
            Bytes want = programmed ? Bytes(image.begin() + bank_start(n),
                                            image.begin() + bank_start(n) + bank_size(n))
                                    : Bytes(bank_size(n), 0xFF);
            EXPECT_TRUE(Bytes(fresh.model.main_flash.begin() + bank_start(n),
                              fresh.model.main_flash.begin() + bank_start(n) + bank_size(n)) == want)
                << "bank " << n;
        }
    }
}

// Replies as the model does, except that read-back data at the given offsets
// from `bank_address` is replaced.
sim::Script corrupt_read(uint32_t bank_address, std::vector<std::pair<uint32_t, uint8_t>> changes)
{
    // The script sees each request together with the model's reply and returns what is sent back;
    // with no model reply, nothing is sent. The address and changes are captured by value, so the
    // script outlives this call.
    return [=](const Bytes& request, const std::optional<Bytes>& reply, int) {
        std::vector<sim::Outgoing> out;
        if (!reply)
            return out;
        Bytes answer = *reply;
        if (request.size() == 16 && has_text(request.data(), "ECUCOMMSMR")) {
            const uint32_t address = get_u32(request.data() + 10);
            const uint16_t length = get_u16(request.data() + 14);
            // Reply data starts at byte 22, so the byte at bank_address + offset goes to 22 + that
            // address minus the read's start. For bank_address 0x3000, offset 0x10 and a read from
            // 0x3000, that is answer[38]. Changes outside the read's range are ignored.
            for (auto [offset, value] : changes)
                if (bank_address + offset >= address && bank_address + offset < address + length)
                    answer[22 + bank_address + offset - address] = value;
        }
        out.push_back({answer});
        return out;
    };
}

TEST_F(ArmUpgrade, ReadBackMismatchEndsTheRun)
{
    // Bytes 0x10 and 0x20 get known values so the corrupted read-backs 0xFF and 0x12 are sure to
    // differ. That gives a count of 2 and a first mismatch at 0x3010.
    Bytes bank3 = random_bytes(0x1000, 5);
    bank3[0x10] = 0x5A;
    bank3[0x20] = 0x11;
    // Every read of those bytes is changed alike, so repeated reads agree and the mismatch is
    // judged rather than read again.
    sim.server.set_script(corrupt_read(0x3000, {{0x10, 0xFF}, {0x20, 0x12}}));
    // The blocks fall in banks 1, 3 and 5: bank 5 passes, bank 3 fails, and bank 1 must never be
    // reached.
    RunResult r = run({{0x1000, random_bytes(0x1000, 6)}, {0x3000, bank3}, {0x5000, random_bytes(16, 7)}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(progress(r.out),
              concat_lines({kStart, bank_ok(5),
                            {"Erasing bank 3", "Success at writing to memory",
                             "Verified bank 3 at address 3000 length 1000",
                             "Flash verify BAD in bank 3 2 times first at address 3010 expected 5a "
                             "got ff"}}));
    // Ended inside the command, in the bootloader.
    EXPECT_EQ(r.err, filled_in(kWaitsInBootloader, "", sim.address));
    // Nothing after the read-back of bank 3.
    auto requests = sim.server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(is_read_of(requests.back(), 0x3000, 0x4000));
    EXPECT_EQ(burnt_banks(sim), (std::vector<int>{5, 3}));
    // Bank 1 still reads erased, so the run stopped before writing it.
    EXPECT_EQ(sim.model.main_flash[0x1000], 0xFF);
}

// Bank 0's first 64 bytes are the bootloader's business: not compared.
TEST_F(ArmUpgrade, BankZeroComparesFromByte64)
{
    const Bytes bank0 = random_bytes(0x1000, 8);
    Bytes image(kFlashSize, 0);
    std::copy(bank0.begin(), bank0.end(), image.begin());
    Bytes programmed = bank0;
    // fixed_word5 reads only the first 32 bytes, so the full image and bank0 give the same word.
    // programmed is what bank 0 should hold.
    put_u32(programmed.data() + 20, fixed_word5(image));

    // Inverting each of the first 64 read-back bytes makes every one of them differ. The run must
    // still pass, because bank 0 is compared only from byte 64 on.
    std::vector<std::pair<uint32_t, uint8_t>> first_64;
    for (uint32_t i = 0; i < 64; ++i)
        first_64.push_back({i, uint8_t(~programmed[i])});
    sim.server.set_script(corrupt_read(0, first_64));
    RunResult r = run({{0, bank0}});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(progress(r.out), concat_lines({kStart, bank_ok(0, &image), {"Exiting"}}));

    // The same simulator and flash are reused. Only byte 64 (0x40) is inverted now, so exactly one
    // mismatch is reported, at address 40.
    sim.server.set_script(corrupt_read(0, {{64, uint8_t(~programmed[64])}}));
    r = run({{0, bank0}});
    EXPECT_EQ(r.status, 1);
    Lines lines = progress(r.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
              (Lines{"Verified bank 0 at address 0 length 1000",
                     "Flash verify BAD in bank 0 1 times first at address 40 expected " +
                         hex(programmed[64]) + " got " + hex(uint8_t(~programmed[64]))}));
}

// A file that does not load is refused before the controller is touched.
TEST_F(ArmUpgrade, LoaderFailuresSendNothing)
{
    const std::string eof = ":00000001FF\n";
    // A well-formed data record holding 3 bytes at 0x0030, used as the base of the broken files.
    const std::string data = ":0300300002337A1E\n";
    struct Case {
        std::string text;
        Lines out;
    };
    // In turn: data with no end-of-file record (-2); a second end-of-file record; the data record
    // with its checksum off by one (-3); an extended-address record of the wrong length; and 17
    // bytes at 0x70000 + 0xDFF0 = 0x7DFF0, whose last byte lands at 0x7E000, one past kFlashSize.
    const Case cases[] = {
        {data, {"Incomplete program file", "Last return value -2"}},
        {data + eof + eof, {"Fault in program file, EOF redefined"}},
        {":0300300002337A1F\n" + eof, {"Incomplete program file", "Last return value -3"}},
        {":0100000210ED\n" + data + eof, {"Invalid extended address"}},
        {":0200000270008C\n" + hex_line(0, 0xDFF0, Bytes(17)) + "\n" + eof,
         {"Setting offset to 70000", "Data out of bounds"}},
    };
    for (const Case& c : cases) {
        // Every case uses the fixture's simulator, so its request log stays empty only if no case
        // sent anything.
        write_file(dir.file("bad.hex"), c.text);
        RunResult r = run_tool({"armupgrade", sim.address, dir.file("bad.hex")});
        EXPECT_EQ(r.status, 1) << c.text;
        EXPECT_EQ(split_lines(r.out), concat_lines({c.out, {"Exiting"}})) << c.text;
        EXPECT_TRUE(sim.server.requests().empty()) << c.text;
    }
}

// A read-back that differs is read again: memory-read replies carry no
// checksum, so damaged replies must not condemn a good flash. Only two reads
// that agree are judged, with their values.
TEST_F(ArmUpgrade, DifferingReadBackIsReadAgainBeforeItIsJudged)
{
    struct Case {
        std::vector<std::optional<uint8_t>> byte_0x10_per_read; // none: as flashed
        int status;
        Lines tail;
        size_t reads;
    };
    Bytes bank3 = random_bytes(0x1000, 5);
    bank3[0x10] = 0x5A;
    // These are byte 0x3010 per read of the chunk at 0x3000. One wrong read followed by a correct
    // one passes after 2 reads. Two wrong reads that differ need a third, correct read. Two equal
    // wrong reads are judged bad after 2 reads.
    const Case cases[] = {
        {{0xFF}, 0, {"Flash verified OK", "Exiting"}, 2},
        {{0xFF, 0xEE}, 0, {"Flash verified OK", "Exiting"}, 3},
        {{0xEE, 0xEE},
         1,
         {"Verified bank 3 at address 3000 length 1000",
          "Flash verify BAD in bank 3 1 times first at address 3010 expected 5a got ee"},
         2},
    };
    for (const Case& c : cases) {
        SimController fresh;
        // The counter is shared through a shared_ptr, so the lambda copy held by the server and
        // the assertion below see the same count.
        auto reads = std::make_shared<size_t>(0);
        fresh.server.set_script([&c, reads](const Bytes& request, const std::optional<Bytes>& reply, int) {
            Bytes answer = reply.value_or(Bytes{});
            // Only the read starting at 0x3000 is counted and altered; reads of bank 3's other
            // chunks pass through unchanged.
            if (is_read_of(request, 0x3000, 0x3001)) {
                const size_t n = (*reads)++;
                if (n < c.byte_0x10_per_read.size() && c.byte_0x10_per_read[n])
                    answer[22 + 0x10] = *c.byte_0x10_per_read[n];
            }
            return std::vector<sim::Outgoing>{{answer}};
        });
        // Bank 3 holds the judged byte, and 16 bytes at 0x1000 add bank 1, which shows whether the
        // run went on.
        write_intel_hex(dir.file("fw.hex"), {{0x3000, bank3}, {0x1000, random_bytes(16, 6)}});
        RunResult r = run_tool({"armupgrade", fresh.address, dir.file("fw.hex")});
        EXPECT_EQ(r.status, c.status) << r.out;
        const Lines lines = progress(r.out);
        ASSERT_GE(lines.size(), c.tail.size() + 2);
        EXPECT_EQ(Lines(lines.begin() + long(kStart.size()), lines.begin() + long(kStart.size()) + 2),
                  (Lines{"Erasing bank 3", "Success at writing to memory"}));
        EXPECT_EQ(Lines(lines.end() - long(c.tail.size()), lines.end()), c.tail);
        EXPECT_EQ(*reads, c.reads) << "bank 3's reads";
        // Bank 1 follows a bank that passed on its second read; a bad one stops the run.
        EXPECT_EQ(burnt_banks(fresh), c.status == 0 ? (std::vector<int>{3, 1}) : (std::vector<int>{3}));
    }
}

// A bank that cannot be read back is left uncompared and the run goes on, but
// the command does not claim success.
TEST_F(ArmUpgrade, UnreadableBankIsSkipped)
{
    sim.server.set_script([](const Bytes& request, const std::optional<Bytes>& reply, int) {
        Bytes answer = reply.value_or(Bytes{});
        // Every read from 0x2000 up to 0x2FFF, which is all of bank 2, is cut back to its 22-byte
        // header, so the tool gets replies without data.
        if (is_read_of(request, 0x2000, 0x3000))
            answer.resize(22); // no data
        return std::vector<sim::Outgoing>{{answer}};
    });
    // 0x2000 bytes from 0x1000 cover banks 1 and 2. Bank 2 goes first and cannot be read back;
    // bank 1 verifies.
    RunResult r = run({{0x1000, random_bytes(0x2000, 9)}});
    EXPECT_EQ(r.status, 1) << r.out;
    Lines expected = concat_lines({kStart, {"Erasing bank 2", "Success at writing to memory"}});
    // Each of the five read attempts for bank 2 is reported as an invalid reply before the tool
    // gives up on it.
    for (int i = 0; i < 5; ++i)
        expected.push_back("Got an invalid reply");
    expected = concat_lines({expected, {"Timed out or something", "Unable to read controller memory"}});
    expected = concat_lines({expected, bank_ok(1)});
    expected = concat_lines({expected, {"Banks not verified: 1", "Exiting"}});
    EXPECT_EQ(progress(r.out), expected);
}

// A write or burn that gives up ends the run with status 1, before any lower bank.
TEST_F(ArmUpgrade, WriteOrBurnGivingUpFails)
{
    struct Case {
        const char* letters;
        std::string failed;
        size_t requests;
    };
    // Request counts: the start plus five failing writes; or the start, the four writes that cover
    // bank 4's 4 KiB, and five failing burns.
    const Case cases[] = {
        {"ECUCOMMSMW", "Failed at writing to memory", 1 + 5},
        {"ECUCOMMSFL", "Failed at burning flash", 1 + 4 + 5},
    };
    for (const Case& c : cases) {
        SimController fresh;
        fresh.server.set_script([&](const Bytes& request, const std::optional<Bytes>& reply, int) {
            Bytes answer = reply.value_or(Bytes{});
            // Writes get zero in the 16-bit field at byte 20 of their reply, and burns get their
            // bank byte at 14 inverted. letters[9], the tenth letter, is W or L.
            if (has_text(request.data(), c.letters)) {
                if (c.letters[9] == 'W')
                    put_u16(answer.data() + 20, 0);
                else
                    answer[14] ^= 0xFF; // a wrong echo of the bank
            }
            return std::vector<sim::Outgoing>{{answer}};
        });
        // There are 16 bytes in bank 0 and 16 in bank 4. Bank 4 goes first, so its failure must
        // leave bank 0 erased.
        write_intel_hex(dir.file("fw.hex"), {{0x0, random_bytes(16, 10)}, {0x4000, random_bytes(16, 11)}});
        RunResult r = run_tool({"armupgrade", fresh.address, dir.file("fw.hex")});
        EXPECT_EQ(r.status, 1) << c.letters;
        Lines lines = progress(r.out);
        ASSERT_GE(lines.size(), 5u);
        EXPECT_EQ(lines[kStart.size()], "Erasing bank 4");
        EXPECT_EQ(Lines(lines.end() - 4, lines.end()),
                  (Lines{"Got an invalid reply", "Timed out or something", c.failed, "Exiting"}));
        EXPECT_EQ(fresh.model.main_flash[0], 0xFF) << "bank 0 must stay untouched";
        EXPECT_EQ(fresh.server.requests().size(), c.requests);
    }
}

} // namespace
