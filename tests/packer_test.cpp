// The package writer, zevirez-pack, read back independently of its own code.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "hexgen.h"
#include "package_builder.h"
#include "process.h"

using namespace testing_support;

namespace {

RunResult run_pack(const std::vector<std::string>& args)
{
    // argv[0] is the packer's path, as a shell would pass it.
    std::vector<std::string> argv{pack_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

// Reads 4 bytes at at as a little-endian 32-bit value.
uint32_t le32(const Bytes& p, size_t at)
{
    return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 |
           uint32_t(p[at + 3]) << 24;
}

Bytes inflate_all(const Bytes& stream, size_t expected_size)
{
    // One spare byte means a result longer than expected shows up as a length mismatch or a buffer
    // error instead of fitting exactly.
    Bytes out(expected_size + 1);
    uLongf size = uLongf(out.size());
    EXPECT_EQ(uncompress(out.data(), &size, stream.data(), uLong(stream.size())), Z_OK);
    out.resize(size);
    return out;
}

TEST(PackWriter, SectionsInOrderWithTheFormatsChecksum)
{
    TempDir dir;
    const std::string main_hex = ":10000000000102030405060708090A0B0C0D0E0F78\r\n:00000001FF\r\n";
    // 25000 bytes of 0x5A at 0x8000, produced as Intel HEX text.
    const Bytes slave = to_bytes(make_intel_hex({{0x8000, std::vector<uint8_t>(25000, 0x5A)}}));
    write_file(dir.file("main.hex"), main_hex);
    write_file(dir.file("slave.hex"), slave);

    // The sections come out in the order the tag=file arguments are given.
    RunResult r = run_pack({dir.file("out.zrp"), "micr=" + dir.file("main.hex"),
                            "slav=" + dir.file("slave.hex")});
    ASSERT_EQ(r.status, 0) << r.err;

    const Bytes p = read_file(dir.file("out.zrp"));
    // The 14-byte header is 8 bytes of magic and version, a 4-byte checksum and 2 reserved bytes.
    ASSERT_GE(p.size(), 14u);
    EXPECT_EQ(std::string(p.begin(), p.begin() + 8), "ZRPW0001");
    // The checksum is recomputed by test support code, not by the packer's own.
    EXPECT_EQ(le32(p, 8), reference_package_checksum(p));
    EXPECT_EQ(p[12], 0);
    EXPECT_EQ(p[13], 0);
    const std::vector<std::pair<std::string, Bytes>> expected = {
        {"micr", to_bytes(main_hex)}, {"slav", slave}};
    // Records start right after the header. Each is a 4-byte little-endian length N, a 4-byte tag
    // and N bytes of zlib data.
    size_t at = 14;
    for (const auto& [tag, content] : expected) {
        ASSERT_LE(at + 8, p.size()) << tag;
        const uint32_t n = le32(p, at);
        EXPECT_EQ(std::string(p.begin() + long(at) + 4, p.begin() + long(at) + 8), tag);
        ASSERT_LE(at + 8 + n, p.size()) << tag;
        const Bytes data(p.begin() + long(at) + 8, p.begin() + long(at + 8 + n));
        EXPECT_EQ(data[0], 0x78) << tag; // zlib header,
        EXPECT_EQ(data[1], 0x9C) << tag; // default compression
        // Sections hold the input files' text compressed as it is, not a parsed image.
        EXPECT_EQ(inflate_all(data, content.size()), content) << tag;
        at += 8 + n;
    }
    // The last record must end exactly at the end of the file.
    EXPECT_EQ(at, p.size());

    RunResult info = run_pack({"--info", dir.file("out.zrp")});
    EXPECT_EQ(info.status, 0);
    const std::vector<std::string> lines = split_lines(info.out);
    ASSERT_EQ(lines.size(), 7u) << info.out;
    EXPECT_EQ(lines[1], "Magic \"ZRPW\", version \"0001\"");
    char checksum[64];
    // The package is valid, so the stored and the computed values are both the field's own value.
    std::snprintf(checksum, sizeof checksum, "Checksum stored 0x%08X, computed 0x%08X", le32(p, 8),
                  le32(p, 8));
    EXPECT_EQ(lines[2], checksum);
    EXPECT_EQ(lines[3], "Reserved 00 00");
    EXPECT_EQ(lines[4], "Verdict: accepted");
    // Section 2 starts at 14 + 8 + N of section 1, and its compressed length is the 4 bytes found
    // there.
    const std::string second = "Section 2 at offset " + std::to_string(14 + 8 + le32(p, 14)) +
                               ": tag \"slav\", compressed " +
                               std::to_string(le32(p, 14 + 8 + le32(p, 14))) +
                               " bytes, inflated " + std::to_string(slave.size()) + " bytes";
    EXPECT_EQ(lines[6], second);
}

TEST(PackWriter, InfoOnFaultyPackages)
{
    const Bytes good = make_package({{"micr", zlib_compress(to_bytes("x"))}});
    Bytes bad_sum = good;
    // The last byte is section data, so flipping it breaks only the checksum.
    bad_sum.back() ^= 1;
    Bytes bad_magic = good;
    bad_magic[3] = 'X';
    struct Case {
        const char* name;
        Bytes package;
        std::string expected_line;
        int status;
    };
    // Faulty packages give status 1, while unknown tags only add a note and give 0. A NUL in a tag
    // is printed as \x00. A length of 100 with 9 bytes present is reported as such, yet the data
    // still inflates.
    const Case cases[] = {
        {"checksum", bad_sum, "Verdict: checksum error", 1},
        {"magic", bad_magic, "Verdict: unsupported file format", 1},
        {"corrupt section", make_package({{"slav", to_bytes("not zlib")}}),
         "Section 1 at offset 14: tag \"slav\", compressed 8 bytes, unpack error -3", 1},
        {"section past the end", make_package({{"micr", zlib_compress(to_bytes("x")), 100}}),
         "Section 1 at offset 14: tag \"micr\", compressed 100 bytes, only 9 present, inflated 1 bytes", 1},
        {"tag with a NUL", make_package({{std::string("ab\0d", 4), zlib_compress(to_bytes("x"))}}),
         "Section 1 at offset 14: tag \"ab\\x00d\", compressed 9 bytes, inflated 1 bytes; unknown tag, "
         "skipped by upgrade",
         0},
        {"mistyped tag", make_package({{"MICR", zlib_compress(to_bytes("x"))}}),
         "Section 1 at offset 14: tag \"MICR\", compressed 9 bytes, inflated 1 bytes; unknown tag, "
         "skipped by upgrade",
         0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        write_file(dir.file("p.zrp"), c.package);
        RunResult r = run_pack({"--info", dir.file("p.zrp")});
        EXPECT_EQ(r.status, c.status) << c.name;
        const auto lines = split_lines(r.out);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.expected_line), lines.end())
            << c.name << "\n" << r.out;
    }
}

// The project's version, as the tool's --version gives it.
TEST(PackWriter, Version)
{
    const RunResult pack = run_pack({"--version"});
    const RunResult tool = run_tool({"--version"});
    EXPECT_EQ(pack.status, 0);
    const std::string version = split_lines(tool.out).at(0); // "ZEVirez v1.7"
    // The packer prints its name and the text after " v" in the tool's first line, plus a newline.
    EXPECT_EQ(pack.out, "zevirez-pack " + version.substr(version.find(" v") + 2) + "\n");
}

TEST(PackWriter, BadUsageAndMissingInput)
{
    TempDir dir;
    write_file(dir.file("a.hex"), std::string(":00000001FF\n"));
    const std::string out = dir.file("out.zrp");
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // Usage errors give status 2 and missing files give 1. The tag must be one the tool knows, so
    // "main" and "MICR" are refused even though each has four printable characters.
    const Case cases[] = {
        {{}, 2},
        {{"--info"}, 2},
        {{"--info", "a", "b"}, 2},
        {{"--bogus", "x"}, 2},
        {{out}, 2},
        {{out, "micr"}, 2},
        {{out, "micr="}, 2},
        {{out, "mic=" + dir.file("a.hex")}, 2},
        {{out, "micro=" + dir.file("a.hex")}, 2},
        {{out, "mi r=" + dir.file("a.hex")}, 2},
        // Four printable characters, but a tag the tool would skip.
        {{out, "main=" + dir.file("a.hex")}, 2},
        {{out, "MICR=" + dir.file("a.hex")}, 2},
        {{out, "micr=" + dir.file("a.hex"), "slav=" + dir.file("missing.hex")}, 1},
        {{"--info", dir.file("missing.zrp")}, 1},
    };
    for (const Case& c : cases) {
        RunResult r = run_pack(c.args);
        // The last argument names the case in failure messages.
        const std::string name = c.args.empty() ? "(none)" : c.args.back();
        EXPECT_EQ(r.status, c.status) << name;
        EXPECT_NE(r.err, "") << name;
        if (c.status == 2) {
            // Only usage errors must print the usage text; every case must print something to
            // stderr.
            EXPECT_NE(r.err.find("Usage:"), std::string::npos) << name;
        }
        // No case may create the output file.
        EXPECT_FALSE(std::filesystem::exists(out)) << name;
    }
    // Nothing half-written is left beside the target either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

// A micr or slav input the tool's HEX loader rejects is refused with its
// file, the line and the reason; nothing is written.
TEST(PackWriter, RefusesFirmwareTheToolWouldNotLoad)
{
    const std::string eof = ":00000001FF\n";
    const std::string record = hex_line(0x00, 0x0000, std::vector<uint8_t>(16, 0x11)) + "\n";
    std::string bad_checksum = record;
    // size - 1 is the newline, so this flips a bit in the last checksum digit.
    bad_checksum[bad_checksum.size() - 2] ^= 1;
    struct Case {
        const char* name;
        const char* tag;
        std::string text;
        std::string reason; // in the message after the file's name
    };
    const Case cases[] = {
        {"binary image", "micr", std::string("\x00\xff\x12\x34 raw FPGA image\n", 20),
         " line 1: not a valid record"},
        {"bad checksum on line 3", "slav", record + record + bad_checksum + eof,
         " line 3: not a valid record"},
        {"data past the flash", "micr",
         record + hex_line(0x04, 0, {0x00, 0x10}) + "\n" + record + eof,
         " line 3: Data out of bounds"},
        {"short extended address", "slav", record + hex_line(0x04, 0, {0x01}) + "\n" + eof,
         " line 2: Invalid extended address"},
        {"second end-of-file record", "micr", record + eof + record + eof,
         " line 4: Fault in program file, EOF redefined"},
        {"empty line", "slav", record + "\n" + record + eof,
         " line 2: an empty line before the end-of-file record"},
        {"no end-of-file record", "micr", record + record,
         ": no end-of-file record before the end of the file"},
        {"no data record", "slav", hex_line(0x04, 0, {0x00, 0x01}) + "\n" + eof, ": no data record"},
    };
    TempDir dir;
    write_file(dir.file("good.hex"), record + eof);
    const std::string out = dir.file("out.zrp");
    for (const Case& c : cases) {
        write_file(dir.file("fw.hex"), c.text);
        // The same good micr file goes first each time, so the refusal must come from fw.hex under
        // the case's tag.
        RunResult r = run_pack({out, "micr=" + dir.file("good.hex"),
                                std::string(c.tag) + "=" + dir.file("fw.hex")});
        EXPECT_EQ(r.status, 1) << c.name;
        // The message gives the file's name immediately followed by the reason.
        EXPECT_NE(r.err.find(dir.file("fw.hex") + c.reason), std::string::npos) << c.name << "\n" << r.err;
        // The message also names the section, as "this micr section" or "this slav section".
        EXPECT_NE(r.err.find(std::string("this ") + c.tag + " section"), std::string::npos) << c.name;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
    }
}

// The output is refused when it is one of the inputs by whatever name; the
// input is left as it was.
TEST(PackWriter, RefusesAnOutputThatIsAnInput)
{
    TempDir dir;
    const std::string eof = ":00000001FF\n";
    const std::string main_hex = hex_line(0x00, 0x0000, std::vector<uint8_t>(16, 0x22)) + "\n" + eof;
    write_file(dir.file("main.hex"), main_hex);
    const std::string slave_hex = hex_line(0x00, 0x0100, std::vector<uint8_t>(16, 0x33)) + "\n" + eof;
    write_file(dir.file("slave.hex"), slave_hex);
    // The link's target is relative, so it resolves to main.hex in the same directory.
    std::filesystem::create_symlink("main.hex", dir.file("link.hex"));
    std::filesystem::create_hard_link(dir.file("slave.hex"), dir.file("hard.hex"));
    struct Case {
        std::string out;
        std::string input;
        std::string original;
    };
    // The output names an input by the same path, by a path with "/./" in it, through a symbolic
    // link, and through a hard link to the slave file.
    const Case cases[] = {
        {dir.file("main.hex"), "micr=" + dir.file("main.hex"), main_hex},
        {dir.path() + "/./main.hex", "micr=" + dir.file("main.hex"), main_hex},
        {dir.file("link.hex"), "micr=" + dir.file("main.hex"), main_hex},
        {dir.file("hard.hex"), "slav=" + dir.file("slave.hex"), slave_hex},
    };
    for (const Case& c : cases) {
        RunResult r = run_pack({c.out, "micr=" + dir.file("main.hex"), c.input});
        EXPECT_EQ(r.status, 1) << c.out;
        EXPECT_NE(r.err.find("the output " + c.out + " is the input"), std::string::npos)
            << c.out << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.out;
        // substr(5) drops the "micr=" or "slav=" prefix, leaving the input's path.
        const Bytes input = read_file(c.input.substr(5));
        // The input keeps its original text, so nothing was written over it.
        EXPECT_EQ(std::string(input.begin(), input.end()), c.original) << c.out;
    }
}

} // namespace
