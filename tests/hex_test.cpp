// The Intel HEX readers and loader, in-process, from files and from text.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "firmware/hex.h"
#include "hexgen.h"
#include "process.h"
#include "test_bytes.h"

using namespace testing_support;

namespace {

enum class Source { stream, text };


// A stream over `text`, as the front end opens a firmware file.
struct TextStream {
    std::FILE* file = std::tmpfile();
    explicit TextStream(const std::string& text)
    {
        std::fwrite(text.data(), 1, text.size(), file);
        std::rewind(file);
    }
    ~TextStream() { std::fclose(file); }
};

struct Loaded {
    int result = -1;
    std::string out;
    FlashLoad load;
};

Loaded load_hex(const std::string& text, Source source)
{
    Loaded r;
    testing::internal::CaptureStdout();
    if (source == Source::stream) {
        TextStream s(text);
        r.result = hex_load(r.load, s.file, nullptr, 0);
    } else {
        r.result = hex_load(r.load, nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                            text.size());
    }
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

// Every record of `text`, read with one reader, with the reader's results.
std::vector<std::pair<int, hex_record>> read_all(const std::string& text, Source source)
{
    std::vector<std::pair<int, hex_record>> records;
    TextStream s(text);
    HexCursor cursor{reinterpret_cast<const uint8_t*>(text.data()),
                     reinterpret_cast<const uint8_t*>(text.data()) + text.size()};
    for (int guard = 0; guard < 100; ++guard) {
        hex_record record;
        int rc = source == Source::stream ? hex_read_record_file(&record, s.file)
                                          : hex_read_record_text(&record, &cursor);
        records.push_back({rc, record});
        if (rc == -1 || rc == -2 || (rc == -5 && source == Source::text && cursor.next == cursor.end))
            break;
    }
    return records;
}

const char* name(Source s) { return s == Source::stream ? "stream" : "text"; }

// ---- Records ----------------------------------------------------------------

TEST(HexRecord, ParsesFieldsWithEveryLineEnd)
{
    for (const char* end : {"\r\n", "\n", ""}) {
        for (Source source : {Source::stream, Source::text}) {
            auto records = read_all(std::string(":0300300002337A1E") + end, source);
            ASSERT_GE(records.size(), 1u);
            EXPECT_EQ(records[0].first, 0) << name(source);
            const hex_record& r = records[0].second;
            EXPECT_EQ(r.count, 3);
            EXPECT_EQ(r.address, 0x0030);
            EXPECT_EQ(r.type, 0);
            EXPECT_EQ(r.data[0], 0x02);
            EXPECT_EQ(r.data[1], 0x33);
            EXPECT_EQ(r.data[2], 0x7A);
            EXPECT_EQ(r.checksum, 0x1E);
            EXPECT_EQ(hex_record_checksum(r), 0x1E);
            // What follows the single line: the end of the stream or of the text.
            ASSERT_EQ(records.size(), 2u);
            EXPECT_EQ(records[1].first, source == Source::stream ? -2 : -5);
        }
    }
}

TEST(HexRecord, LineResults)
{
    struct Case {
        std::string line;
        int result;
        int count; // when the result is 0
        int type;
    };
    const Case cases[] = {
        {"\r\n", -5, 0, 0},
        {":0000000\n", -3, 0, 0},                    // 8 characters
        {"00000001FF\n", -3, 0, 0},                  // no colon
        {":0300300002337A\n", -3, 0, 0},             // shorter than 11 + 2 x count
        {":0300300002337A1F\n", -3, 0, 0},           // checksum off by one
        {":00000001FF trailing text\n", 0, 0, 1},    // characters past the record ignored
        {":00000001ff\n", 0, 0, 1},                  // lower-case digits
        // Fields convert up to their first non-digit: never a negative count.
        {":-1000000000\n", 0, 0, 0},
        {": 1000000000\n", 0, 0, 0},
        {":0Z000001FF\n", 0, 0, 1},
        {":1G0000000AF5\n", 0, 1, 0},
    };
    for (const Case& c : cases) {
        for (Source source : {Source::stream, Source::text}) {
            auto records = read_all(c.line, source);
            EXPECT_EQ(records[0].first, c.result) << c.line << " " << name(source);
            if (c.result == 0) {
                EXPECT_EQ(records[0].second.count, c.count) << c.line;
                EXPECT_EQ(records[0].second.type, c.type) << c.line;
            }
        }
    }
}

TEST(HexRecord, MissingArgumentsAndReadError)
{
    hex_record record;
    HexCursor cursor{nullptr, nullptr};
    TextStream s(":00000001FF\n");
    EXPECT_EQ(hex_read_record_file(nullptr, s.file), -4);
    EXPECT_EQ(hex_read_record_file(&record, nullptr), -4);
    EXPECT_EQ(hex_read_record_text(&record, nullptr), -4);
    EXPECT_EQ(hex_read_record_text(&record, &cursor), -4);
    // A directory opens as a stream but cannot be read.
    std::FILE* dir = std::fopen("/", "r");
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(hex_read_record_file(&record, dir), -1);
    std::fclose(dir);
}

// Lines longer than the 767-character buffer are read in parts by both
// readers, and nothing is read beyond the text.
TEST(HexRecord, LongLinesSplitAlike)
{
    const std::string line = ":00000001FF" + std::string(756, ' ') + ":00000001FF\n";
    const std::string garbage(5000, 'x');
    for (Source source : {Source::stream, Source::text}) {
        auto records = read_all(line + garbage, source);
        ASSERT_GE(records.size(), 3u) << name(source);
        EXPECT_EQ(records[0].first, 0);
        EXPECT_EQ(records[0].second.type, 1);
        EXPECT_EQ(records[1].first, 0);
        EXPECT_EQ(records[1].second.type, 1);
        EXPECT_EQ(records[2].first, -3);
    }
    // The text form stops at the end of the text, with no terminator after it.
    const std::string exact = ":00000001FF";
    std::vector<uint8_t> bytes(exact.begin(), exact.end());
    HexCursor cursor{bytes.data(), bytes.data() + bytes.size()};
    hex_record record;
    EXPECT_EQ(hex_read_record_text(&record, &cursor), 0);
    EXPECT_EQ(cursor.next, bytes.data() + bytes.size());
    EXPECT_EQ(hex_read_record_text(&record, &cursor), -5);
}

// ---- Loading ----------------------------------------------------------------

const std::string kEof = ":00000001FF\n";
const std::string kData = ":0300300002337A1E\n";

TEST(HexLoad, Failures)
{
    struct Case {
        std::string text;
        std::string stream_out;
        std::string text_out; // empty: as stream_out
    };
    const Case cases[] = {
        {kData, "Incomplete program file\nLast return value -2\n",
         "Incomplete program file\nLast return value -5\n"},
        {kData + kEof + kEof, "Fault in program file, EOF redefined\n", ""},
        {kData + "\n" + kData + kEof, "Incomplete program file\nLast return value -5\n", ""},
        {":0300300002337A1F\n" + kEof, "Incomplete program file\nLast return value -3\n", ""},
        {":0100000210ED\n" + kEof, "Invalid extended address\n", ""},
        {":03000004000000F9\n" + kEof, "Invalid extended address\n", ""},
        // The last byte of bank 27 is the last byte of the image.
        {":0200000270008C\n" + hex_line(0, 0xDFF0, std::vector<uint8_t>(17)) + "\n" + kEof,
         "Setting offset to 70000\nData out of bounds\n", ""},
        // A linear offset near 4 GiB must not wrap around into the image.
        {":02000004FFFFFC\n" ":0100000000FF\n" + kEof,
         "Setting offset to ffff0000\nData out of bounds\n", ""},
    };
    for (const Case& c : cases) {
        for (Source source : {Source::stream, Source::text}) {
            Loaded r = load_hex(c.text, source);
            EXPECT_EQ(r.result, 1) << c.text;
            EXPECT_EQ(r.out, source == Source::text && !c.text_out.empty() ? c.text_out
                                                                           : c.stream_out)
                << c.text << name(source);
        }
    }
}

TEST(HexLoad, Successes)
{
    struct Case {
        std::string text;
        std::string out;
    };
    const Case cases[] = {
        {kData + kEof, ""},
        {kData + kEof + "\n" + "garbage\n", ""}, // nothing after the end-of-file record matters
        {kEof + kData, ""},                       // records after it are still placed
        {":0000000000\n" + kEof, ""},             // a count-0 data record
        // Ends exactly at the end of the image.
        {":0200000270008C\n" + hex_line(0, 0xDFF0, std::vector<uint8_t>(16, 0xAB)) + "\n" + kEof,
         "Setting offset to 70000\n"},
    };
    for (const Case& c : cases) {
        for (Source source : {Source::stream, Source::text}) {
            Loaded r = load_hex(c.text, source);
            EXPECT_EQ(r.result, 0) << c.text << name(source);
            EXPECT_EQ(r.out, c.out);
        }
    }
    Loaded r = load_hex(kEof + kData, Source::text);
    EXPECT_EQ(r.load.flash_image[0x30], 0x02);
    EXPECT_EQ(r.load.flash_image[0x32], 0x7A);
    r = load_hex(cases[4].text, Source::stream);
    EXPECT_EQ(r.load.flash_image[kFlashImageSize - 1], 0xAB);
    EXPECT_TRUE(r.load.bank_marks[27]);
}

TEST(HexLoad, BankMarksAndClippedExtents)
{
    const auto a = random_bytes(16, 1), b = random_bytes(16, 2), c = random_bytes(4, 3);
    // 0x0FF8: half in bank 0, half in bank 1. 0x7FF8: bank 7 into 32 KiB bank 8.
    // 0x3000 with no data still marks bank 3.
    const std::string text =
        ":00300000D0\r\n" + make_intel_hex({{0x0FF8, a}, {0x7FF8, b}, {0x7DFFC, c}});
    Loaded r = load_hex(text, Source::text);
    ASSERT_EQ(r.result, 0) << r.out;
    struct Expect {
        int bank;
        uint32_t low, high;
    };
    const Expect marked[] = {{0, 0x0FF8, 0x1000}, {1, 0x1000, 0x1008}, {3, 0x3000, 0x3000},
                             {7, 0x7FF8, 0x8000}, {8, 0x8000, 0x8008}, {27, 0x7DFFC, 0x7E000}};
    std::array<bool, kFlashBankCount> expected_marks{};
    for (const Expect& e : marked) {
        expected_marks[size_t(e.bank)] = true;
        EXPECT_EQ(r.load.bank_extents[size_t(e.bank)].low, e.low) << e.bank;
        EXPECT_EQ(r.load.bank_extents[size_t(e.bank)].high, e.high) << e.bank;
    }
    EXPECT_EQ(r.load.bank_marks, expected_marks);
    EXPECT_EQ(r.load.bank_extents[2].low, 0xFFFFFFFFu);
    EXPECT_EQ(r.load.bank_extents[2].high, 0u);
    EXPECT_EQ(std::vector<uint8_t>(&r.load.flash_image[0x0FF8], &r.load.flash_image[0x1008]), a);
}

TEST(HexLoad, BankTableTilesTheImage)
{
    uint32_t next = 0;
    for (int n = 0; n < kFlashBankCount; ++n) {
        EXPECT_EQ(flash_bank_table[size_t(n)].start, next) << n;
        EXPECT_EQ(flash_bank_table[size_t(n)].size, n >= 8 && n < 22 ? 0x8000u : 0x1000u) << n;
        next += flash_bank_table[size_t(n)].size;
    }
    EXPECT_EQ(next, kFlashImageSize);
}

// A linear address record places data like the segment record that names
// the same offset, and prints the same line.
TEST(HexLoad, LinearAndSegmentRecordsAgree)
{
    const auto data = random_bytes(40, 4);
    Loaded seg = load_hex(make_intel_hex({{0x12340, data}}), Source::stream);
    Loaded lin = load_hex(make_intel_hex({{0x12340, data}}, {.linear_records = true}), Source::stream);
    ASSERT_EQ(seg.result, 0);
    ASSERT_EQ(lin.result, 0);
    EXPECT_EQ(seg.out, "Setting offset to 10000\n");
    EXPECT_EQ(lin.out, seg.out);
    EXPECT_EQ(0, std::memcmp(seg.load.flash_image.get(), lin.load.flash_image.get(), kFlashImageSize));
    EXPECT_EQ(std::vector<uint8_t>(&lin.load.flash_image[0x12340], &lin.load.flash_image[0x12368]), data);
    EXPECT_EQ(lin.load.bank_marks, seg.load.bank_marks);
    EXPECT_TRUE(lin.load.bank_marks[9]); // 0x10000-0x17FFF
}

TEST(HexLoad, BootVectorChecksum)
{
    uint8_t image[32] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0,
                         5, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 7, 0, 0, 0, 8, 0, 0, 0};
    testing::internal::CaptureStdout();
    boot_vector_checksum(image);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Calculating boot vector checksum, it was 12345678\nnew checksum ffffffe2\n");
    const uint8_t word5[4] = {0xE2, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(0, std::memcmp(image + 20, word5, 4));
}

// ---- Against an independent reader --------------------------------------------

std::vector<uint8_t> srec_cat_image(const std::string& hex_path, const std::string& bin_path)
{
    RunResult r = run_process({"/usr/bin/srec_cat", hex_path, "-intel", "-fill", "0x00", "0",
                               "0x7E000", "-o", bin_path, "-binary"});
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(bin_path);
}

TEST(HexLoad, AgreesWithSrecCat)
{
    TempDir dir;
    const auto random = random_bytes(151000, 5); // the last slice ends at 151,000
    auto slice = [&](size_t from, size_t n) {
        return std::vector<uint8_t>(random.begin() + long(from), random.begin() + long(from + n));
    };
    const std::vector<HexBlock> blocks = {
        {0x30000, slice(0, 300)},      // up high first, then back to region 0
        {0x0000, slice(300, 100)},
        {0x0FF8, slice(400, 40)},
        {0x1FFF0, slice(500, 64)},     // across a 64 KiB boundary
        {0x7DF00, slice(600, 256)},    // up to the very end of the flash
    };
    struct Fixture {
        std::string name;
        std::vector<std::string> make; // a command writing the file; empty: hexgen
        HexOptions options;
    };
    write_file(dir.file("part.bin"), slice(1000, 100000));
    write_file(dir.file("tail.bin"), slice(101000, 50000));
    const Fixture fixtures[] = {
        {"segment.hex", {}, {}},
        {"linear.hex", {}, {.bytes_per_record = 32, .linear_records = true, .line_end = "\n",
                            .last_line_end = false}},
        {"srec.hex",
         {"/usr/bin/srec_cat", dir.file("part.bin"), "-binary", "-offset", "0x8010", "-o",
          dir.file("srec.hex"), "-intel", "-execution-start-address=0x100"},
         {}},
        {"objcopy.hex",
         {"/usr/bin/objcopy", "-I", "binary", "-O", "ihex", "--change-addresses", "0x6FFF0",
          "--set-start", "0x100", dir.file("tail.bin"), dir.file("objcopy.hex")},
         {}},
    };
    for (const Fixture& f : fixtures) {
        const std::string path = dir.file(f.name);
        if (f.make.empty()) {
            write_intel_hex(path, blocks, f.options);
        } else {
            RunResult made = run_process(f.make);
            ASSERT_EQ(made.status, 0) << f.name << made.err;
        }
        const std::vector<uint8_t> expected = srec_cat_image(path, dir.file(f.name + ".bin"));
        ASSERT_EQ(expected.size(), kFlashImageSize) << f.name;
        const auto file_bytes = read_file(path);
        const std::string text(file_bytes.begin(), file_bytes.end());
        for (Source source : {Source::stream, Source::text}) {
            Loaded r = load_hex(text, source);
            ASSERT_EQ(r.result, 0) << f.name << " " << name(source) << "\n" << r.out;
            EXPECT_EQ(0, std::memcmp(r.load.flash_image.get(), expected.data(), kFlashImageSize))
                << f.name << " " << name(source);
        }
    }
}

} // namespace
