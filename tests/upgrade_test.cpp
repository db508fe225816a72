// `upgrade` through the real executable against a simulated controller.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "hexgen.h"
#include "package/section_unpack.h"
#include "lines.h"
#include "package_builder.h"
#include "process.h"
#include "sim_fixture.h"
#include "test_bytes.h"
#include "usb_script.h"

using namespace testing_support;

namespace {


// The image is written from address 0 and is this many bytes long, so the flash comparison covers
// this whole range.
constexpr size_t kFlashSize = 0x7E000;

// The full-size firmware, also produced by tests/data/make_python_package.py.
Bytes full_image()
{
    Bytes image(kFlashSize);
    for (size_t a = 0; a < kFlashSize; ++a)
        image[a] = uint8_t((a >> 8) ^ (a >> 16) * 0x35);
    return image;
}

// 255 data bytes per record is the most that a one-byte Intel HEX length field allows.
std::string full_hex() { return make_intel_hex({{0, full_image()}}, {.bytes_per_record = 255}); }

// What the flash holds once bank 0 got its boot vector checksum.
Bytes programmed(Bytes image)
{
    // Word 5 of the first eight little-endian words is chosen so that all eight sum to zero modulo
    // 2^32. Its old value is skipped so that it does not count.
    uint32_t sum = 0;
    for (int w = 0; w < 8; ++w) {
        if (w == 5)
            continue;
        sum += uint32_t(image[size_t(4 * w)]) | uint32_t(image[size_t(4 * w + 1)]) << 8 |
               uint32_t(image[size_t(4 * w + 2)]) << 16 | uint32_t(image[size_t(4 * w + 3)]) << 24;
    }
    // Unsigned negation: if the other seven words sum to 0x10, word 5 becomes 0xFFFFFFF0 and the
    // eight words wrap to 0.
    const uint32_t word5 = 0u - sum;
    for (int i = 0; i < 4; ++i)
        image[size_t(20 + i)] = uint8_t(word5 >> (8 * i));
    return image;
}

size_t count(const Lines& lines, const std::string& line)
{
    return size_t(std::count(lines.begin(), lines.end(), line));
}

// A small firmware that lives in bank 9 (0x10000-0x17FFF) only.
const Bytes kSmallData = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// The section body is the compressed text of a HEX file, not the binary data. The data lies at
// 0x10000.
const Bytes kSmall = zlib_compress(to_bytes(make_intel_hex({{0x10000, kSmallData}})));

bool small_programmed(const SimController& sim)
{
    // Only the 16 bytes at 0x10000 are compared; the rest of main_flash is not examined.
    return std::equal(kSmallData.begin(), kSmallData.end(), sim.model.main_flash.begin() + 0x10000);
}

// The lines of the package layer, without those of the programming and the bootloader start.
Lines package_lines(const std::string& out)
{
    Lines kept;
    // Both capitalisations of the spiup prefix are kept. Any line outside these prefixes is
    // dropped.
    for (const std::string& line : split_lines(out))
        if (line.starts_with("Applying") || line.starts_with("Error") ||
            line.starts_with("Spiup") || line.starts_with("spiup") || line == "Exiting")
            kept.push_back(line);
    return kept;
}

TEST(Upgrade, FullSizePackageFromEitherWriter)
{
    TempDir dir;
    write_file(dir.file("main.hex"), full_hex());
    // The packer receives one section, tagged micr, taken from the HEX file.
    RunResult packed = run_process({pack_path(), dir.file("pack.zrp"), "micr=" + dir.file("main.hex")});
    ASSERT_EQ(packed.status, 0) << packed.err;

    const std::string python_made = source_dir() + "/tests/data/full_main_python.zrp";
    {
        // The committed package carries the very text the test generates.
        const Bytes p = read_file(python_made);
        // In this package the first section's compressed stream is taken to start at offset 22, so
        // the file must be longer than that.
        ASSERT_GT(p.size(), 22u);
        UnpackedSection section;
        ASSERT_EQ(int(section_unpack(p.data() + 22, p.size() - 22, section)), 0);
        EXPECT_EQ(std::string(section.buffer.get(), section.buffer.get() + section.length), full_hex());
    }

    Lines banks;
    // Banks 27 down to 0, in that order, one line each.
    for (int n = 27; n >= 0; --n)
        banks.push_back("Erasing bank " + std::to_string(n));
    for (const std::string& package : {dir.file("pack.zrp"), python_made}) {
        SimController sim;
        RunResult r = run_tool({"upgrade", sim.address, package});
        EXPECT_EQ(r.status, 0) << package << "\n" << r.out;
        const Lines lines = split_lines(r.out);
        Lines erased;
        std::copy_if(lines.begin(), lines.end(), std::back_inserter(erased),
                     [](const std::string& l) { return l.starts_with("Erasing bank"); });
        EXPECT_EQ(erased, banks) << package;
        // Each of the 28 erased banks must also be verified once.
        EXPECT_EQ(count(lines, "Flash verified OK"), 28u) << package;
        EXPECT_EQ(package_lines(r.out),
                  (Lines{"Applying main processor firmware package", "Exiting"}))
            << package;
        // The flash must equal the image with bank 0's word 5 rewritten, not the raw image.
        EXPECT_TRUE(sim.model.main_flash == programmed(full_image())) << package;
    }
}

// A package that fails its checks never reaches the controller.
TEST(Upgrade, RefusedBeforeAnyDatagram)
{
    TempDir dir;
    const Bytes good = make_package({{"micr", kSmall}});
    // reseal recomputes the package check, so only the changed field is wrong. Without it the old
    // checksum no longer fits the bytes.
    auto changed = [&](size_t at, uint8_t value, bool reseal) {
        Bytes p = good;
        p[at] = value;
        if (reseal)
            seal_package(p);
        return p;
    };
    Bytes own_field = good; // checksum over bytes 8-11 left out instead of 7-10
    {
        // The CRC-32 is taken over the package with bytes 8-11 removed and stored in those bytes.
        // That checksum only holds if the excluded bytes are 8-11, so the tool must refuse it.
        Bytes rest(good.begin(), good.begin() + 8);
        rest.insert(rest.end(), good.begin() + 12, good.end());
        const uint32_t crc = uint32_t(crc32(0, rest.data(), uInt(rest.size())));
        for (int i = 0; i < 4; ++i)
            own_field[size_t(8 + i)] = uint8_t(crc >> (8 * i));
    }
    struct Case {
        const char* name;
        std::string path;
        std::string line;
    };
    auto file = [&](const std::string& name, const Bytes& bytes) {
        write_file(dir.file(name), bytes);
        return dir.file(name);
    };
    // The FIFO and /dev/null both open but give no package bytes, so they are expected to fail at
    // reading rather than at opening.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // An 11-byte file ends inside the checksum field at bytes 8-11 and counts as an unsupported
    // format, not a checksum error. A changed reserved byte without resealing only breaks the
    // checksum.
    const Case cases[] = {
        {"empty", file("empty", {}), "Unsupported file format"},
        {"short", file("short", Bytes(good.begin(), good.begin() + 11)), "Unsupported file format"},
        {"wrong magic", file("magic", changed(0, 'X', true)), "Unsupported file format"},
        {"wrong version", file("version", changed(7, '2', true)), "Unsupported file format"},
        {"checksum over the field's own bytes", file("own", own_field), "File checksum error"},
        {"reserved byte changed", file("reserved", changed(12, 1, false)), "File checksum error"},
        {"missing", dir.file("missing.zrp"), "Error opening file for reading"},
        {"directory", dir.path(), "Error opening file for reading"},
        {"FIFO without a writer", dir.file("fifo"), "Error reading file"},
        {"device", "/dev/null", "Error reading file"},
    };
    // One controller serves every case. It must see no request at all and must stay in application
    // mode.
    SimController sim;
    for (const Case& c : cases) {
        RunResult r = run_tool({"upgrade", sim.address, c.path});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(split_lines(r.out), Lines{c.line}) << c.name;
    }
    EXPECT_TRUE(sim.server.requests().empty());
    EXPECT_EQ(sim.model.mode, sim::Controller::Mode::application);
}

// The package file rewritten once its check has passed, as the bootloader
// starts: the sections applied are still those of the package checked.
TEST(Upgrade, AppliesTheBytesItChecked)
{
    TempDir dir;
    const std::string path = dir.file("p.zrp");
    write_file(path, make_package({{"micr", kSmall}}));
    // The same size, other data, and a checksum that no longer holds.
    Bytes other_data = kSmallData;
    for (uint8_t& b : other_data)
        b = uint8_t(~b);
    Bytes swapped = make_package({{"micr", zlib_compress(to_bytes(make_intel_hex({{0x10000, other_data}})))}});
    SimController sim;
    // index 0 is the first request, which comes after the tool has read and checked the file. The
    // file is overwritten then, and every request is answered with the model's reply unchanged.
    sim.server.set_script([&](const Bytes&, const std::optional<Bytes>& reply, int index) {
        if (index == 0)
            write_file(path, swapped);
        std::vector<sim::Outgoing> out;
        if (reply)
            out.push_back({*reply});
        return out;
    });
    RunResult r = run_tool({"upgrade", sim.address, path});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(path), swapped); // the rewrite did happen
    // The programmed bytes must be kSmallData, not its inverse, so the tool applied the copy it
    // checked rather than rereading the file.
    EXPECT_TRUE(small_programmed(sim));
}

// A package that cannot be held in memory is refused like any other bad package.
TEST(Upgrade, PackageLargerThanMemory)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address space limit does not fit the sanitizer's shadow memory";
#endif
    TempDir dir;
    const std::string path = dir.file("huge.zrp");
    write_file(path, make_package({}));
    // The file is sparse, so the 1 GiB costs no disk space.
    std::filesystem::resize_file(path, 1ull << 30); // sparse
    SimController sim;
    // ulimit -v is in KiB: 262144 KiB is 256 MiB, well under the 1 GiB file. exec replaces the
    // shell so that the status seen is the tool's own.
    RunResult r = run_process({"/bin/sh", "-c", "ulimit -v 262144 && exec \"$0\" \"$@\"",
                               tool_path(), "upgrade", sim.address, path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(split_lines(r.out), Lines{"Could not allocate scratch space"});
    EXPECT_TRUE(sim.server.requests().empty());
}

// Records that run past the end of the package are refused before the
// bootloader start (tests/bad_input_test.cpp).
// Every section applied is unpacked and loaded before the bootloader start: a
// package is applied whole or not at all, and one that applies nothing says so
// on standard error.
TEST(Upgrade, SectionOutcomes)
{
    const Bytes text = to_bytes("any text at all");
    const Bytes after_stream = [] {
        Bytes b = zlib_compress(to_bytes("short"));
        b.resize(b.size() + 20000, 0xA5); // beyond the first 16 KiB chunk
        return b;
    }();
    // A HEX text with no data record. It only fails once it is given as a second section.
    const Bytes no_data = zlib_compress(to_bytes(":020000040001F9\n:00000001FF\n"));
    struct Case {
        const char* name;
        Bytes package;
        Lines lines;
        int status;
        bool applied;
        bool contacted; // the bootloader started
    };
    const Lines applied_then_exit = {"Applying main processor firmware package", "Exiting"};
    const std::string slave_refused =
        "cannot be applied: the slave processor is programmed over USB";
    // Every unpacking or loading error leaves contacted false: all sections are checked before the
    // bootloader start. Tags match only as exact lowercase micr or slav, so MICR and a tag holding
    // a NUL byte are skipped like zzzz. Bytes after the end of a stream within a section are not
    // an error.
    const Case cases[] = {
        {"header only", make_package({}), {"Exiting"}, 0, false, true},
        {"N = 0", make_package({{"micr", {}}}), {"Error -3 when unpacking"}, 1, false, false},
        {"gzip-wrapped", make_package({{"micr", gzip_compress(text)}}), {"Error -3 when unpacking"}, 1,
         false, false},
        {"preset dictionary", make_package({{"micr", zlib_compress_with_dictionary(text, text)}}),
         {"Error -3 when unpacking"}, 1, false, false},
        {"corrupt second section", make_package({{"micr", kSmall}, {"zzzz", text}}),
         {"Error -3 when unpacking"}, 1, false, false},
        {"second section no HEX", make_package({{"micr", kSmall}, {"micr", zlib_compress(text)}}),
         {"Incomplete program file"}, 1, false, false},
        {"second section without data", make_package({{"micr", kSmall}, {"micr", no_data}}),
         {"HEX file holds no data"}, 1, false, false},
        {"unknown tags skipped",
         make_package({{"zzzz", zlib_compress(text)}, {"MICR", zlib_compress(text)},
                       {std::string("mic\0", 4), zlib_compress(text)}, {"micr", kSmall}}),
         applied_then_exit, 0, true, true},
        {"unknown tags only", make_package({{"main", kSmall}}), {"Exiting"}, 0, false, true},
        {"bytes after a stream within N", make_package({{"zzzz", after_stream}, {"micr", kSmall}}),
         applied_then_exit, 0, true, true},
        {"slave section on a network target", make_package({{"slav", kSmall}}),
         {"Section 1 ('slav') " + slave_refused}, 1, false, false},
        {"main, then slave section on a network target",
         make_package({{"micr", kSmall}, {"slav", kSmall}}), {"Section 2 ('slav') " + slave_refused},
         1, false, false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // A fresh controller for each case, so applied and contacted reflect only that case's run.
        SimController sim;
        write_file(dir.file("p.zrp"), c.package);
        RunResult r = run_tool({"upgrade", sim.address, dir.file("p.zrp")});
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
        Lines lines = package_lines(r.out);
        // Section-specific error lines are appended after the package-layer lines, so c.lines
        // lists them last.
        for (const std::string& line : split_lines(r.out))
            if (line.starts_with("Section") || line.starts_with("Incomplete") || line.starts_with("HEX"))
                lines.push_back(line);
        EXPECT_EQ(lines, c.lines) << c.name;
        EXPECT_EQ(small_programmed(sim), c.applied) << c.name;
        EXPECT_EQ(sim.server.requests().empty(), !c.contacted) << c.name;
        // The note on standard error is expected exactly when a run succeeds yet applies nothing,
        // as with a header only or only unknown tags.
        EXPECT_EQ(r.err.find("nothing was programmed") != std::string::npos,
                  c.status == 0 && !c.applied)
            << c.name << "\n" << r.err;
    }
}

// A bank whose read-back gives up is programmed and left unchecked: the
// package is applied to its end, but the run does not end as a success.
TEST(Upgrade, BankNotReadBackFailsTheRun)
{
    SimController sim;
    // A read request is 16 bytes starting "ECUCOMMSMR", with the value at offset 10 compared as an
    // address. From 0x10000 on, its reply is cut to 22 bytes, so the bank holding kSmall reads
    // back with no data.
    sim.server.set_script([](const Bytes& request, const std::optional<Bytes>& reply, int) {
        Bytes answer = reply.value_or(Bytes{});
        if (request.size() == 16 && has_text(request.data(), "ECUCOMMSMR") &&
            get_u32(request.data() + 10) >= 0x10000)
            answer.resize(22); // the header without the data
        return std::vector<sim::Outgoing>{{answer}};
    });
    TempDir dir;
    write_file(dir.file("p.zrp"), make_package({{"micr", kSmall}}));
    RunResult r = run_tool({"upgrade", sim.address, dir.file("p.zrp")});
    EXPECT_EQ(r.status, 1) << r.out;
    const Lines lines = split_lines(r.out);
    // Exactly one read-back failure: the run goes on to the end instead of stopping there.
    EXPECT_EQ(count(lines, "Unable to read controller memory"), 1u) << r.out;
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
              (Lines{"Banks not verified: 1", "Error applying upgrade, return code 1 in armup"}));
    // The bank was still written; only its check was skipped.
    EXPECT_TRUE(small_programmed(sim));
}

// Over USB, a package's main and slave sections are both applied.
TEST_F(UsbProgramming, UpgradeAppliesMainAndSlaveSections)
{
    // Main data at 0x3000 and slave data at 0x10100. The slave data's offset within 0x10000 is
    // 0x100, so the slave write starts below its data.
    const std::vector<HexBlock> main_fw = {{0x3000, random_bytes(100, 5)}};
    const std::vector<HexBlock> slave_fw = {{0x10100, random_bytes(70, 6)}};
    write_intel_hex(files.file("main.hex"), main_fw);
    write_intel_hex(files.file("slave.hex"), slave_fw);
    // The packer receives two sections, micr from main.hex and slav from slave.hex.
    RunResult packed = run_process({pack_path(), files.file("fw.zrp"), "micr=" + files.file("main.hex"),
                                    "slav=" + files.file("slave.hex")});
    ASSERT_EQ(packed.status, 0) << packed.err;

    RunResult r = run_usb_tool(usb, {"upgrade", "usb", files.file("fw.zrp")});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(split_lines(r.out),
              // Both sections are loaded before the bootloader start.
              concat_lines({usb_connected_lines(), {"Setting offset to 10000"}, kStartedOnNewDevice,
                      {"Applying main processor firmware package", "Erasing bank 3",
                       "Success at writing to memory", "Flash verified OK",
                       "Applying slave processor firmware package", "Erasing bank 9",
                       "Writing 328 bytes to address 0", "Success at writing to memory",
                       "Received positive response to flash command for page 9", "Flash burned OK",
                       "spiup exited successfully", "Exiting"}}));
    const Bytes main_image = image_of(main_fw);
    const Bytes slave_image = image_of(slave_fw);
    EXPECT_TRUE(slice(usb.model.main_flash, 0x3000, 0x1000) == slice(main_image, 0x3000, 0x1000));
    // The comparison covers the same 328 bytes from 0x10000 that the tool reports writing, so the
    // bytes before 0x10100 must match what image_of holds there.
    EXPECT_TRUE(slice(usb.model.slave_flash, 0x10000, 328) == slice(slave_image, 0x10000, 328));
}

} // namespace
