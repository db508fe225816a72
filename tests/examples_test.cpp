// The sample inputs in examples/: the script makes exactly the committed
// files, the packages carry the committed firmwares, and the main job works
// with them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <utility>
#include <vector>

#include "expected_flash.h"
#include "process.h"
#include "sim_fixture.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

// Paths are taken from the source tree's examples directory, so the tests read the committed
// files.
std::string example(const std::string& name) { return source_dir() + "/examples/" + name; }

// Little-endian: bytes 01 02 03 04 at the offset give 0x04030201.
uint32_t le32(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

// Each section's tag and inflated data, read here without the tool's code.
std::vector<std::pair<std::string, Bytes>> sections_of(const Bytes& package)
{
    std::vector<std::pair<std::string, Bytes>> sections;
    // Sections start after a 14-byte header: each is a 4-byte length, a 4-byte tag, then that many
    // zlib-compressed bytes.
    size_t at = 14;
    while (at + 8 <= package.size()) {
        const uint32_t length = le32(package, at);
        std::string tag(package.begin() + long(at) + 4, package.begin() + long(at) + 8);
        // Section data is capped at 4 MiB: a larger one makes uncompress report an error, and the
        // test fails.
        Bytes inflated(4 * 1024 * 1024);
        uLongf size = uLongf(inflated.size());
        EXPECT_EQ(uncompress(inflated.data(), &size, package.data() + at + 8, length), Z_OK) << tag;
        inflated.resize(size);
        sections.emplace_back(tag, inflated);
        at += 8 + length;
    }
    // The walk must end exactly at the package's end, so trailing bytes or a length that runs past
    // the end show up here.
    EXPECT_EQ(at, package.size());
    return sections;
}

TEST(Examples, TheScriptMakesTheCommittedFiles)
{
    TempDir dir;
    // The script writes into a fresh temporary directory, which keeps the committed files apart
    // from the new ones.
    RunResult made = run_process({"/usr/bin/env", "python3", example("make_examples.py"), "--out",
                                  dir.path(), "--pack", pack_path()});
    ASSERT_EQ(made.status, 0) << made.err;
    for (const char* name : {"vx1-main.hex", "vx1-slave.hex", "vx1-fpga.rpd"})
        EXPECT_TRUE(read_file(dir.file(name)) == read_file(example(name))) << name;

    const Bytes main_hex = read_file(example("vx1-main.hex"));
    const Bytes slave_hex = read_file(example("vx1-slave.hex"));
    // The main package must hold only the main firmware under "micr"; the release package adds the
    // slave firmware as "slav".
    const std::vector<std::pair<std::string, Bytes>> main_only = {{"micr", main_hex}};
    const std::vector<std::pair<std::string, Bytes>> release = {{"micr", main_hex},
                                                                {"slav", slave_hex}};
    // Compared inflated: another zlib may compress differently.
    for (const std::string& where : {dir.path() + "/", source_dir() + "/examples/"}) {
        EXPECT_EQ(sections_of(read_file(where + "vx1-main.zrp")), main_only) << where;
        EXPECT_EQ(sections_of(read_file(where + "vx1-release.zrp")), release) << where;
    }
    // The packer's own --info check must accept the committed release package.
    RunResult info = run_process({pack_path(), "--info", example("vx1-release.zrp")});
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find("Verdict: accepted"), std::string::npos) << info.out;

    // Realistic enough to exercise the loader: segment records, several banks.
    const std::string text(main_hex.begin(), main_hex.end());
    // This is an Intel HEX extended segment address record (type 02, segment 0x1000), so the
    // loader must handle segment addressing.
    EXPECT_NE(text.find(":020000021000EC"), std::string::npos);
    // More than 256 KiB, so the image spans several EPCS blocks.
    EXPECT_GT(read_file(example("vx1-fpga.rpd")).size(), 256u * 1024);
}

TEST(Examples, UpgradeFlashAndDumpWithThem)
{
    SimController sim;
    const Bytes main_hex = read_file(example("vx1-main.hex"));
    const Bytes image = read_file(example("vx1-fpga.rpd"));

    ASSERT_EQ(run_tool({"upgrade", sim.address, example("vx1-main.zrp")}).status, 0);
    // The expected main flash comes from programming the hex into fully erased (0xFF) flash.
    EXPECT_TRUE(sim.model.main_flash ==
                flash_after_programming(std::string(main_hex.begin(), main_hex.end()),
                                        Bytes(kMainFlashBytes, 0xFF)));

    ASSERT_EQ(run_tool({"fpgaflash", sim.address, example("vx1-fpga.rpd")}).status, 0);
    EXPECT_TRUE(sim.model.epcs_flash == epcs_after_flashing(image, Bytes(kEpcsBytes, 0xFF)));

    TempDir dir;
    // The dump covers the whole EPCS, and its first bytes must match the image file exactly.
    ASSERT_EQ(run_tool({"epcsdump", sim.address, dir.file("dump.bin")}).status, 0);
    const Bytes dump = read_file(dir.file("dump.bin"));
    ASSERT_EQ(dump.size(), kEpcsBytes);
    EXPECT_TRUE(Bytes(dump.begin(), dump.begin() + long(image.size())) == image);
}

} // namespace
