// The Intel HEX readers and loader, in-process, from files and from text.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "firmware/hex_lines.h"
#include "firmware/hex_load.h"
#include "firmware/hex_records.h"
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

// A load recorded as a status: 0 loaded, 1 refused.
int load_status(bool loaded) { return loaded ? 0 : 1; }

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
        r.result = load_status(hex_load(r.load, s.file, nullptr, 0));
    } else {
        r.result = load_status(hex_load(
            r.load, nullptr, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

// Every record of `text`, read with one reader, with the reader's results.
std::vector<std::pair<int, HexRecord>> read_all(const std::string& text, Source source)
{
    std::vector<std::pair<int, HexRecord>> records;
    TextStream s(text);
    HexCursor cursor{reinterpret_cast<const uint8_t*>(text.data()),
                     reinterpret_cast<const uint8_t*>(text.data()) + text.size()};
    for (int guard = 0; guard < 100; ++guard) {
        HexRecord record;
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
            const HexRecord& r = records[0].second;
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
        {":00000001FF trailing text\n", -3, 0, 0},   // characters past the record
        {":00000001FF \t \r\n", 0, 0, 1},            // blanks past the record
        {":0100000011EE2233\n", -3, 0, 0},           // count short of the line's data
        {":00000001FF\rjunk\n", 0, 0, 1},             // a CR ends the line
        {":00000001ff\n", 0, 0, 1},                  // lower-case digits
        // Fields convert up to their first non-digit: never a negative count.
        {":-100000000\n", 0, 0, 0},
        {": 100000000\n", 0, 0, 0},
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
    HexRecord record;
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
    HexRecord record;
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
        EXPECT_EQ(kFlashBankTable[size_t(n)].start, next) << n;
        EXPECT_EQ(kFlashBankTable[size_t(n)].size, n >= 8 && n < 22 ? 0x8000u : 0x1000u) << n;
        next += kFlashBankTable[size_t(n)].size;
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

// ---- Against the loader that reads record by record ----------------------------
//
// hex_load cuts lines itself (from blocks of a file, or from text) and
// decodes the usual line where it lies. Whatever the text, it must do all
// that hex_load_reference (record after record through hex_read_record_file
// or hex_read_record_text) does: the same result, messages, image, bank
// marks and extents.

// A stream that hands out `text` in reads of at most `chunk` bytes, like a
// pipe, and fails with EIO once `fail_at` bytes are out.
struct ScriptedStream {
    std::string text;
    size_t chunk = 4096;
    size_t fail_at = std::string::npos;
    size_t pos = 0;
    std::FILE* file = nullptr;

    ScriptedStream(std::string t, size_t c, size_t f) : text(std::move(t)), chunk(c), fail_at(f)
    {
        cookie_io_functions_t io{};
        io.read = [](void* cookie, char* buffer, size_t size) -> ssize_t {
            auto* self = static_cast<ScriptedStream*>(cookie);
            if (self->pos >= self->fail_at) {
                errno = EIO;
                return -1;
            }
            size_t n = std::min({size, self->chunk, self->text.size() - self->pos});
            if (self->fail_at != std::string::npos)
                n = std::min(n, self->fail_at - self->pos);
            std::memcpy(buffer, self->text.data() + self->pos, n);
            self->pos += n;
            return ssize_t(n);
        };
        file = fopencookie(this, "r", io);
    }
    ~ScriptedStream() { std::fclose(file); }
};

struct Outcome {
    int result = -1;
    std::string out;
    FlashLoad load;
};

enum class Loader { reference, automatic, lines, blocks };

Outcome run_loader(Loader loader, std::FILE* stream, const std::string& text, size_t block)
{
    Outcome o;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    testing::internal::CaptureStdout();
    switch (loader) {
    case Loader::reference:
        o.result =
            load_status(hex_load_reference(o.load, stream, stream ? nullptr : bytes, text.size()));
        break;
    case Loader::automatic:
        o.result = load_status(hex_load(o.load, stream, stream ? nullptr : bytes, text.size()));
        break;
    case Loader::lines:
    case Loader::blocks:
        o.result = load_status(hex_load_reading(o.load, stream, stream ? nullptr : bytes,
                                                text.size(),
                                                loader == Loader::lines ? HexStreamReading::lines
                                                                        : HexStreamReading::blocks,
                                                block));
        break;
    }
    o.out = testing::internal::GetCapturedStdout();
    return o;
}

void expect_same(const Outcome& expected, const Outcome& got, const std::string& what)
{
    EXPECT_EQ(got.result, expected.result) << what;
    EXPECT_EQ(got.out, expected.out) << what;
    ASSERT_TRUE(expected.load.flash_image && got.load.flash_image) << what;
    EXPECT_EQ(0, std::memcmp(got.load.flash_image.get(), expected.load.flash_image.get(),
                             kFlashImageSize))
        << what;
    EXPECT_EQ(got.load.bank_marks, expected.load.bank_marks) << what;
    for (size_t n = 0; n < size_t(kFlashBankCount); ++n) {
        EXPECT_EQ(got.load.bank_extents[n].low, expected.load.bank_extents[n].low) << what << n;
        EXPECT_EQ(got.load.bank_extents[n].high, expected.load.bank_extents[n].high) << what << n;
    }
}

// The block sizes tried: the smallest allowed, a few odd ones, the real one.
const size_t kBlockSizes[] = {kHexLineMax + 1, kHexLineMax + 2, 800, 1000, 4096, kHexReadBlock};

// Every way of loading `text` against the reference's, from a file and from
// memory; the reference's outcomes (file, text) are returned.
std::pair<Outcome, Outcome> check_all_ways(const std::string& text, const std::string& what)
{
    std::pair<Outcome, Outcome> reference;
    {
        TextStream s(text);
        reference.first = run_loader(Loader::reference, s.file, text, 0);
    }
    reference.second = run_loader(Loader::reference, nullptr, text, 0);
    for (Loader loader : {Loader::automatic, Loader::lines, Loader::blocks}) {
        for (size_t block : kBlockSizes) {
            if (loader != Loader::blocks && block != kHexReadBlock)
                continue;
            const std::string how = what + " loader " + std::to_string(int(loader)) + " block " +
                                    std::to_string(block);
            TextStream s(text);
            expect_same(reference.first, run_loader(loader, s.file, text, block), how + " file");
        }
    }
    expect_same(reference.second, run_loader(Loader::automatic, nullptr, text, 0), what + " text");
    return reference;
}

const std::string kRecord = ":0300300002337A1E"; // kData without its line end

// `kRecord`, then blanks up to `n` characters.
std::string padded_record(size_t n) { return kRecord + std::string(n - kRecord.size(), ' '); }

TEST(HexLoadLines, EdgesAsTheRecordReadersCutThem)
{
    const std::string incomplete = "Incomplete program file\nLast return value ";
    struct Case {
        std::string name;
        std::string text;
        std::string stream_out; // "" for a load that succeeds
        std::string text_out;   // "same": as stream_out
    };
    const Case cases[] = {
        {"766 characters and LF: one line", padded_record(766) + "\n" + kEof, "", "same"},
        {"767 characters: the LF comes alone", padded_record(767) + "\n" + kEof,
         incomplete + "-5\n", "same"},
        {"768 characters: one left over", padded_record(768) + "\n" + kEof, incomplete + "-3\n",
         "same"},
        {"769 characters: two left over", padded_record(769) + "\n" + kEof, incomplete + "-3\n",
         "same"},
        {"767 characters, then a record read as a line", padded_record(767) + ":00000001FF\n", "",
         "same"},
        {"766 characters: the colon stays behind", padded_record(766) + ":00000001FF\n",
         incomplete + "-3\n", "same"},
        // A NUL hides the rest of a file's line, so the line is refused; in a
        // text it ends the line.
        {"NUL after the record", kRecord + std::string(1, '\0') + "junk\n" + kEof,
         incomplete + "-3\n", "same"},
        {"NUL inside the record", ":0300300002" + std::string(1, '\0') + "337A1E\n" + kEof,
         incomplete + "-3\n", "same"},
        {"NUL, then a record", kRecord + std::string(1, '\0') + ":00000001FF\n",
         incomplete + "-3\n", ""},
        {"no data record", kEof, "HEX file holds no data\n", "same"},
        {"no data record, a segment record", ":020000021000EC\n" + kEof,
         "Setting offset to 10000\nHEX file holds no data\n", "same"},
        {"NUL first", std::string(1, '\0') + kEof, incomplete + "-5\n", "same"},
        {"CR only", kRecord + "\r:00000001FF\r", "", "same"},
        {"CR only, LF at the end", kRecord + "\r:00000001FF\r\n", "", "same"},
        {"CR only, then a segment record",
         kRecord + "\r:020000021000EC\r" + hex_line(0, 0x10, {1, 2}) + "\r:00000001FF",
         "Setting offset to 10000\n", "same"},
        {"bare CR among LF lines", kData + kRecord + "\r" + kData + kEof, "", "same"},
        {"CR CR LF: an empty line", kRecord + "\r\r\n" + kEof, incomplete + "-5\n", "same"},
        {"LF CR: an empty line", kRecord + "\n\r" + kEof, incomplete + "-5\n", "same"},
        {"last line without LF", kData + ":00000001FF", "", "same"},
        {"last line without LF, short", kData + ":00000001F", incomplete + "-3\n", "same"},
        {"empty", "", incomplete + "-2\n", incomplete + "-5\n"},
        {"empty line", kData + "\n" + kEof, incomplete + "-5\n", "same"},
        {"CR LF line", kData + "\r\n" + kEof, incomplete + "-5\n", "same"},
        {"longest record",
         hex_line(0, 0x100, random_bytes(255, 6)) + "\r\n" + hex_line(0, 0xFFFF, {7}) + "\n" +
             kEof,
         "", "same"},
        {"lower case, checksum off by one", ":0300300002337a1f\n" + kEof, incomplete + "-3\n",
         "same"},
        {"lower case", ":0300300002337a1e\r\n" + kEof, "", "same"},
        {"text after the checksum", kRecord + " ; note\n" + kEof, incomplete + "-3\n", "same"},
        {"blanks after the checksum", kRecord + " \t\r\n" + kEof, "", "same"},
        {"count short of the data", ":0200300002337A1E\n" + kEof, incomplete + "-3\n", "same"},
        {"count too large for the line", ":FF00300002337A1E\n" + kEof, incomplete + "-3\n",
         "same"},
        {"segment record", ":020000021000EC\n" + hex_line(0, 0x10, {1, 2}) + "\n" + kEof,
         "Setting offset to 10000\n", "same"},
    };
    for (const Case& c : cases) {
        const auto [file, text] = check_all_ways(c.text, c.name);
        EXPECT_EQ(file.out, c.stream_out) << c.name;
        EXPECT_EQ(text.out, c.text_out == "same" ? c.stream_out : c.text_out) << c.name;
        // Every failure here is an incomplete file or one without data.
        for (const Outcome* load : {&file, &text})
            EXPECT_EQ(load->result, load->out.find("Incomplete") == std::string::npos &&
                                            load->out.find("no data") == std::string::npos
                                       ? 0
                                       : 1)
                << c.name;
    }
}

// Lines of every length meet the end of a block at every place: records of
// all counts, long lines cut at kHexLineMax, NULs and lines that fail.
TEST(HexLoadLines, BlockBoundaries)
{
    std::string records;
    uint32_t address = 0;
    const auto data = random_bytes(4096, 7);
    for (unsigned i = 0; records.size() < 12000; ++i) {
        const unsigned count = i % 7 == 6 ? 255 : i % 41;
        records += hex_line(0, uint16_t(address),
                            std::vector<uint8_t>(data.begin(), data.begin() + count));
        records += i % 3 == 0 ? "\n" : "\r\n";
        address += count;
        if (i % 50 == 25) // a line of kHexLineMax characters, then a record of its own
            records += padded_record(kHexLineMax) + hex_line(5, 0, {1, 2, 3, 4}) + "\n";
    }
    const std::string ends[] = {kEof, kEof + "\n:junk\n", "", ":00000001F",
                                kEof + std::string(3, '\0')};
    for (const std::string& end : ends) {
        const auto [file, text] = check_all_ways(records + end, "records and " + end);
        EXPECT_EQ(text.result, end.rfind(kEof, 0) == 0 ? 0 : 1) << end;
    }
    // Failing lines at block ends too: the load stops at the first of them.
    for (size_t cut : {3000u, 5000u, 9000u}) {
        std::string broken = records + kEof;
        broken[cut] = 'x';
        check_all_ways(broken, "broken at " + std::to_string(cut));
    }
}

// A whole image, shifted so that a line, and a line longer than kHexLineMax,
// cross the end of the first 64 KiB block at every place.
TEST(HexLoadLines, RealBlockBoundaries)
{
    const std::string image = make_intel_hex({{0x8000, random_bytes(30000, 8)}});
    ASSERT_GT(image.size(), kHexReadBlock + 1000);
    for (unsigned shift = 0; shift < 60; ++shift) {
        // A start address record (type 05, ignored) of 12 + shift characters.
        std::string text = hex_line(5, 0, std::vector<uint8_t>(shift / 2, 0x11)) +
                           (shift % 2 ? "\r\n" : "\n") + image;
        // And a long line a little before the block's end in half of them.
        if (shift % 2 == 0) {
            const size_t line_start = text.rfind('\n', kHexReadBlock - 300) + 1;
            text.insert(line_start,
                        padded_record(kHexLineMax) + hex_line(3, 0, {1, 2, 3, 4}) + "\n");
        }
        const auto [file, text_outcome] = check_all_ways(text, "shift " + std::to_string(shift));
        EXPECT_EQ(file.result, 0) << shift << file.out;
        EXPECT_EQ(text_outcome.result, 0) << shift;
    }
}

// Streams that come in short reads, or fail part way: the loader stops
// where the record reader would, with its result.
TEST(HexLoadLines, ShortReadsAndReadErrors)
{
    const std::string text = kData + padded_record(kHexLineMax) + hex_line(5, 0, {1}) + "\n" +
                             hex_line(0, 0x40, {9, 8, 7}) +
                             "\r\n" + ":020000021000EC\n" + hex_line(0, 0x10, {1, 2}) + "\n" + kEof;
    std::vector<size_t> fail_points = {std::string::npos};
    for (size_t at = 0; at <= text.size(); ++at)
        fail_points.push_back(at);
    for (size_t chunk : {size_t(1), size_t(4096)}) {
        for (size_t fail_at : fail_points) {
            const std::string what =
                "chunk " + std::to_string(chunk) + " failing at " + std::to_string(fail_at);
            ScriptedStream reference_stream(text, chunk, fail_at);
            ASSERT_NE(reference_stream.file, nullptr);
            const Outcome expected = run_loader(Loader::reference, reference_stream.file, text, 0);
            for (Loader loader : {Loader::lines, Loader::blocks}) {
                for (size_t block : {kHexLineMax + 1, size_t(1000), kHexReadBlock}) {
                    if (loader == Loader::lines && block != kHexReadBlock)
                        continue;
                    ScriptedStream s(text, chunk, fail_at);
                    expect_same(expected, run_loader(loader, s.file, text, block),
                                what + " loader " + std::to_string(int(loader)) + " block " +
                                    std::to_string(block));
                }
            }
            if (fail_at == std::string::npos || fail_at >= text.size()) {
                EXPECT_EQ(expected.result, 0) << expected.out;
            } else if (fail_at < text.size() - kEof.size()) {
                const std::string last = "Incomplete program file\nLast return value -1\n";
                EXPECT_TRUE(expected.out.ends_with(last)) << what << expected.out;
            }
        }
    }
    // A failure before anything is read: a directory opens but cannot be read.
    for (Loader loader : {Loader::reference, Loader::lines, Loader::blocks}) {
        std::FILE* dir = std::fopen("/", "r");
        ASSERT_NE(dir, nullptr);
        const Outcome o = run_loader(loader, dir, "", kHexReadBlock);
        std::fclose(dir);
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.out, "Incomplete program file\nLast return value -1\n");
    }
}

// The record readers' results and records, read by HexRecordReader from
// the text (and compared as far as the first result other than 0): usual
// data records in bulk where it takes them, every other line one by one.
void expect_reader_agrees(const std::string& text, const std::string& what)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    HexCursor cursor{bytes, bytes + text.size()};
    HexRecordReader reader(nullptr, bytes, text.size());
    for (;;) {
        HexData16 usual[4];
        const size_t taken = reader.next_data16(usual, std::size(usual));
        HexRecord expected;
        for (size_t i = 0; i < taken; ++i) {
            ASSERT_EQ(hex_read_record_text(&expected, &cursor), 0) << what;
            ASSERT_EQ(expected.count, 16) << what;
            ASSERT_EQ(expected.type, 0) << what;
            ASSERT_EQ(usual[i].address, expected.address) << what;
            ASSERT_EQ(0, std::memcmp(usual[i].data, expected.data, 16)) << what;
        }
        const int expected_result = hex_read_record_text(&expected, &cursor);
        HexRecordRef got;
        const int result = reader.next(got);
        ASSERT_EQ(result, expected_result) << what;
        if (result != 0)
            return;
        ASSERT_EQ(got.count, expected.count) << what;
        ASSERT_EQ(got.address, expected.address) << what;
        ASSERT_EQ(got.type, expected.type) << what;
        ASSERT_EQ(0, std::memcmp(got.data, expected.data, size_t(expected.count))) << what;
    }
}

// Every character of a record replaced with a non-digit, and one byte of it
// given every value: where the careful parse still takes the line (it reads
// a field up to its first non-digit), so must the reader, with its record.
TEST(HexLoadLines, NonDigitsInEveryPlace)
{
    const char bad_chars[] = {' ', 'G', 'g', '/', ':', '@', '`', '\x80', '\xFF', '\r', '\0', '-'};
    const auto data = random_bytes(40, 9);
    for (unsigned count : {0u, 1u, 2u, 7u, 8u, 15u, 16u, 17u, 23u, 24u, 31u, 32u, 33u}) {
        const std::string good =
            hex_line(0, 0x1234, std::vector<uint8_t>(data.begin(), data.begin() + count));
        const size_t checksum_at = good.size() - 2;
        for (size_t at = 1; at < good.size(); ++at) {
            for (char bad : bad_chars) {
                std::string line = good;
                line[at] = bad;
                // The checksum takes every value; where it holds the bad
                // character, the address's low byte does.
                const size_t free_at = at >= checksum_at ? 5 : checksum_at;
                for (unsigned v = 0; v < 256; ++v) {
                    static constexpr char kDigits[] = "0123456789ABCDEF";
                    line[free_at] = kDigits[v >> 4];
                    line[free_at + 1] = kDigits[v & 15];
                    expect_reader_agrees(line + "\r\n" + line + "\n" + kEof,
                                         "count " + std::to_string(count) + " at " +
                                             std::to_string(at) + " char " +
                                             std::to_string(int(uint8_t(bad))));
                    if (testing::Test::HasFatalFailure())
                        return;
                }
            }
        }
    }
}

// Runs of usual data records (16 bytes, type 00) are taken many at a time:
// one line changed in the middle of a long run, in every place and in every
// way that makes it something else, must end the run exactly there.
TEST(HexLoadLines, LineInsideARunOfUsualRecords)
{
    const auto data = random_bytes(16 * 200, 12);
    std::vector<std::string> lines;
    for (uint16_t i = 0; i < 200; ++i)
        lines.push_back(hex_line(0, uint16_t(0x100 + 16 * i),
                                 std::vector<uint8_t>(data.begin() + 16 * i,
                                                      data.begin() + 16 * (i + 1))));
    // Line 100 is neither first nor last of a run of 64.
    const auto text_with = [&](const std::string& line100, const std::string& end) {
        std::string text;
        for (size_t i = 0; i < lines.size(); ++i)
            text += (i == 100 ? line100 : lines[i]) + end;
        return text + kEof;
    };
    const std::string usual = lines[100];
    for (size_t at = 0; at < usual.size(); ++at)
        for (char bad : {'G', ':', '\0', '\n'}) {
            std::string line = usual;
            line[at] = bad;
            check_all_ways(text_with(line, "\r\n"), "at " + std::to_string(at) + " char " +
                                                          std::to_string(int(bad)));
        }
    const std::vector<uint8_t> bytes16(data.begin(), data.begin() + 16);
    const std::string others[] = {
        hex_line(1, 0x700, bytes16), hex_line(2, 0x700, bytes16), hex_line(3, 0x700, bytes16),
        hex_line(4, 0x700, bytes16), hex_line(5, 0x700, bytes16),
        hex_line(0, 0x700, std::vector<uint8_t>(data.begin(), data.begin() + 15)),
        hex_line(0, 0x700, std::vector<uint8_t>(data.begin(), data.begin() + 17)),
        usual + " ", usual + "\r", usual + "x", usual + "\t", usual + "\t0",
        usual.substr(0, usual.size() - 1) + "0",
    };
    for (const std::string& line : others)
        for (const char* end : {"\n", "\r\n", "\r"})
            check_all_ways(text_with(line, end), line + " " + std::to_string(int(end[0])));
    // A run ended by CRs alone loads whole; a character after a checksum stops it.
    const auto [cr_file, cr_text] = check_all_ways(text_with(usual, "\r"), "CR ends");
    EXPECT_EQ(cr_file.result, 0);
    EXPECT_EQ(0, std::memcmp(cr_file.load.flash_image.get() + 0x100, data.data(), data.size()));
    const auto [junk_file, junk_text] = check_all_ways(text_with(usual + "0", "\n"), "junk");
    EXPECT_EQ(junk_file.out, "Incomplete program file\nLast return value -3\n");
    EXPECT_EQ(junk_text.out, junk_file.out);
    // Past the image's end in the middle of a run: what comes before it stays.
    std::string past = ":0200000270008C\n";
    for (unsigned i = 0; i < 100; ++i)
        past += hex_line(0, uint16_t(0xDA00 + 16 * i), bytes16) + "\n";
    const auto [file, text] = check_all_ways(past + kEof, "past the end");
    EXPECT_EQ(file.out, "Setting offset to 70000\nData out of bounds\n");
    EXPECT_EQ(file.load.flash_image[kFlashImageSize - 1], bytes16[15]);
}

// A file read to its end before the load, then grown: fgets reads no
// further, and neither may the load.
TEST(HexLoadLines, StreamAlreadyAtItsEnd)
{
    const std::string more = kData + kEof;
    for (Loader loader : {Loader::reference, Loader::automatic, Loader::lines, Loader::blocks}) {
        TextStream s(":00000001FF\n");
        while (std::fgetc(s.file) != EOF) {
        }
        ASSERT_EQ(pwrite(fileno(s.file), more.data(), more.size(), 12), ssize_t(more.size()));
        const Outcome o = run_loader(loader, s.file, "", kHexReadBlock);
        EXPECT_EQ(o.result, 1) << int(loader);
        EXPECT_EQ(o.out, "Incomplete program file\nLast return value -2\n") << int(loader);
    }
}

// Text that ends right before memory that cannot be read: nothing past it
// is looked at, however the last line ends.
TEST(HexLoadLines, NothingReadPastTheText)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    void* pages =
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<uint8_t*>(pages) + page, page, PROT_NONE), 0);
    const std::string records = hex_line(0, 0x100, random_bytes(16, 10)) + "\r\n" +
                                hex_line(0, 0x200, random_bytes(255, 11)) + "\n";
    const std::string lasts[] = {kEof, ":00000001FF", ":00000001FF\r", ":00000001FF\r\n",
                                 hex_line(0, 0x300, random_bytes(16, 12)) + "\r\n" + kEof,
                                 hex_line(0, 0x300, random_bytes(31, 12)) + "\n",
                                 hex_line(0, 0x300, random_bytes(255, 12)) + "\n", ":", "", "\n"};
    for (const std::string& last : lasts) {
        const std::string text = records + last;
        // Cuts within `records` are the same for every last line.
        for (size_t cut = &last == lasts ? 0 : records.size(); cut <= text.size(); ++cut) {
            // The text's first `cut` bytes, ending at the unreadable page.
            uint8_t* start = static_cast<uint8_t*>(pages) + page - cut;
            std::memcpy(start, text.data(), cut);
            const Outcome expected =
                run_loader(Loader::reference, nullptr, std::string(text, 0, cut), 0);
            FlashLoad load;
            testing::internal::CaptureStdout();
            const int result = load_status(hex_load(load, nullptr, start, cut));
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(result, expected.result) << cut;
            EXPECT_EQ(out, expected.out) << cut;
            EXPECT_EQ(0, std::memcmp(load.flash_image.get(), expected.load.flash_image.get(),
                                     kFlashImageSize))
                << cut;
        }
    }
    munmap(pages, 2 * page);
}

} // namespace
