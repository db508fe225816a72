// fpgaflash and epcsdump through the real executable against a simulated
// controller, whose configuration flash the tests preset and inspect.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "hexgen.h"
#include "hints.h"
#include "lines.h"
#include "package_builder.h"
#include "process.h"
#include "sim_fixture.h"
#include "test_bytes.h"
#include "tool_requests.h"
#include "usb_fixture.h"

using namespace testing_support;

namespace {

using testing_support::epcs_request;
using testing_support::kStartLines;
using testing_support::random_bytes;

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

constexpr size_t kFlashSize = 2097152;

uint8_t reversed(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        r = uint8_t(r << 1 | (b >> i & 1));
    return r;
}

Bytes reversed(Bytes bytes)
{
    for (uint8_t& b : bytes)
        b = reversed(b);
    return bytes;
}

// The output after the bootloader start, which must come first.
Lines after_start(const RunResult& r)
{
    Lines lines = split_lines(r.out);
    size_t head = std::min(lines.size(), kStartLines.size());
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + long(head)), kStartLines);
    return Lines(lines.begin() + long(head), lines.end());
}

// fpgaflash's output without the bootloader start, which must come right
// after the image has been read whole.
Lines without_start(const RunResult& r)
{
    Lines lines = split_lines(r.out);
    const auto at = std::search(lines.begin(), lines.end(), kStartLines.begin(), kStartLines.end());
    EXPECT_NE(at, lines.end()) << r.out;
    if (at == lines.end())
        return lines;
    EXPECT_TRUE(at != lines.begin() && (at - 1)->starts_with("Read ") &&
                (at - 1)->ends_with(" bytes total out of 2097152"))
        << r.out;
    lines.erase(at, at + long(kStartLines.size()));
    return lines;
}

// Drops the staging writes' lines (a checksum line and the reply's return
// code per chunk) and counts their chunks.
Lines without_staging(const Lines& lines, int* chunks = nullptr)
{
    Lines kept;
    int count = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("CRC is ", 0) == 0) {
            ++count;
            if (i + 1 < lines.size() && lines[i + 1] == "Returncode is 1")
                ++i;
            continue;
        }
        kept.push_back(lines[i]);
    }
    if (chunks)
        *chunks = count;
    return kept;
}

bool is_request(const Bytes& request, const char* letters)
{
    return request.size() >= 12 && std::equal(letters, letters + 4, request.begin() + 8);
}

std::vector<Bytes> requests_of(const SimController& sim, const char* letters)
{
    std::vector<Bytes> found;
    for (const Bytes& request : sim.server.requests())
        if (is_request(request, letters))
            found.push_back(request);
    return found;
}

std::vector<uint32_t> addresses(const std::vector<Bytes>& requests)
{
    std::vector<uint32_t> found;
    for (const Bytes& request : requests)
        found.push_back(get_u32(request.data() + 12));
    return found;
}

// The dump of the first 64 bytes: "%02X " each, 16 to a line.
Lines head_dump(const Bytes& flash_bytes)
{
    Lines lines(4);
    for (size_t i = 0; i < 64; ++i) {
        char text[4];
        std::snprintf(text, sizeof text, "%02X ", i < flash_bytes.size() ? flash_bytes[i] : 0);
        lines[i / 16] += text;
    }
    return lines;
}


// A script that hands the model's reply to `change` for every request.
sim::Script rewrite(std::function<void(const Bytes& request, Bytes& reply)> change)
{
    return [change](const Bytes& request, const std::optional<Bytes>& model_reply, int) {
        std::vector<sim::Outgoing> out;
        if (model_reply) {
            Bytes reply = *model_reply;
            change(request, reply);
            out.push_back({reply});
        }
        return out;
    };
}

const Lines kEraseOk = {"Received 20 bytes back", "Returncode is 1"};
const Lines kWriteOk = {"Select returned 1", "Received 22 bytes back", "Returncode is 1",
                        "Bootloader replied OK"};
const Lines kVerifiedExit = {"FPGA flash verified OK", "Exiting"};

TEST(FpgaFlash, ImageOfTwoSlicesInOneSector)
{
    Bytes image = random_bytes(40000, 7);
    const Bytes start = {0x01, 0x02, 0x12, 0xA0, 0x0F};
    std::copy(start.begin(), start.end(), image.begin());
    TempDir dir;
    write_file(dir.file("vx1.rpd"), image);
    SimController sim;
    // Old contents everywhere: only an erase lets the image through, and the
    // second sector must keep its own.
    std::fill(sim.model.epcs_flash.begin(), sim.model.epcs_flash.end(), uint8_t(0x24));

    RunResult r = run_tool({"fpgaflash", sim.address, dir.file("vx1.rpd")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(timeless(r.err),
              filled_in(closing_line("40000 bytes written into the configuration flash and verified"),
                        "", sim.address));
    int chunks = 0;
    Lines lines = without_staging(without_start(r), &chunks);
    Lines head = head_dump(reversed(image));
    EXPECT_EQ(head[0], "80 40 48 05 F0 " + head[0].substr(15));
    EXPECT_EQ(lines, concat_lines({{"Read 40000 bytes", "Last ret 0", "Read 40000 bytes total out of 2097152"},
                           head,
                           {"Erasing EPCS sector at address 000000"},
                           kEraseOk,
                           {"Writing to EPCS device at address 000000 length 32768"},
                           kWriteOk,
                           {"Writing to EPCS device at address 008000 length 32768"},
                           kWriteOk,
                           kVerifiedExit}));
    EXPECT_EQ(chunks, 64);

    EXPECT_EQ(requests_of(sim, "EPER"), (std::vector<Bytes>{epcs_request("EPER", 0, 0x55AA)}));
    EXPECT_EQ(requests_of(sim, "EPWD"), (std::vector<Bytes>{epcs_request("EPWD", 0, 32768),
                                                            epcs_request("EPWD", 0x8000, 32768)}));
    const Bytes& flash = sim.model.epcs_flash;
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 40000), reversed(image));
    // The second slice is padded with zeros, written over the erased rest of the sector.
    EXPECT_EQ(Bytes(flash.begin() + 40000, flash.begin() + 65536), Bytes(25536, 0x00));
    EXPECT_TRUE(std::all_of(flash.begin() + 65536, flash.end(), [](uint8_t b) { return b == 0x24; }));
}

TEST(FpgaFlash, FullImageTakes64SlicesAnd32Erases)
{
    Bytes image = random_bytes(kFlashSize, 11);
    TempDir dir;
    write_file(dir.file("full.rpd"), image);
    SimController sim;
    std::fill(sim.model.epcs_flash.begin(), sim.model.epcs_flash.end(), uint8_t(0x00));

    RunResult r = run_tool({"fpgaflash", sim.address, dir.file("full.rpd")});
    EXPECT_EQ(r.status, 0);
    int chunks = 0;
    Lines lines = without_staging(without_start(r), &chunks);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 3),
              (Lines{"Read 2097152 bytes", "Last ret 0", "Read 2097152 bytes total out of 2097152"}));
    EXPECT_EQ(lines.back(), "Exiting");
    EXPECT_EQ(chunks, 2048);

    std::vector<uint32_t> erases, writes;
    for (uint32_t a = 0; a < kFlashSize; a += 0x8000) {
        if (a % 0x10000 == 0)
            erases.push_back(a);
        writes.push_back(a);
    }
    EXPECT_EQ(addresses(requests_of(sim, "EPER")), erases);
    EXPECT_EQ(addresses(requests_of(sim, "EPWD")), writes);
    EXPECT_TRUE(sim.model.epcs_flash == reversed(image));
}

// Images that could not be written whole, or hold nothing to write: refused
// before anything is sent.
TEST(FpgaFlash, ImagesRefused)
{
    struct Case {
        std::string name;
        std::function<std::string(const TempDir&)> make; // returns the image path
        Lines out;
        std::string err;
        int status;
    };
    const Case cases[] = {
        {"empty",
         [](const TempDir& d) {
             write_file(d.file("x.rpd"), Bytes{});
             return d.file("x.rpd");
         },
         {"Last ret 0", "Read 0 bytes total out of 2097152", "FPGA image is empty"}, "", 1},
        {"one byte too large",
         [](const TempDir& d) {
             write_file(d.file("x.rpd"), Bytes(kFlashSize + 1, 0x5A));
             return d.file("x.rpd");
         },
         {"Read 2097153 bytes", "Last ret 0", "Read 2097153 bytes total out of 2097152",
          "Did not reach EOF, unaligned read",
          "FPGA image is 2097153 bytes, more than the flash's 2097152"},
         "", 1},
        // A directory cannot be opened, on either system; they word it differently.
        {"directory", [](const TempDir& d) { return d.path(); }, {},
         opening_refused(tool_is_windows() ? "Permission denied" : "Is a directory"), 255},
        {"missing", [](const TempDir& d) { return d.file("absent.rpd"); }, {},
         opening_refused("No such file or directory"), 255},
        // Files of the other commands, named as FPGA images by mistake.
        {"Intel HEX text",
         [](const TempDir& d) {
             write_file(d.file("vx1.rpd"), to_bytes(":020000021000EC\r\n" +
                                                    hex_line(0, 0, Bytes(16, 7)) +
                                                    "\r\n:00000001FF\r\n\r\n"));
             return d.file("vx1.rpd");
         },
         {"Read 77 bytes", "Last ret 0", "Read 77 bytes total out of 2097152",
          "This is Intel HEX text, not an FPGA image: main processor firmware goes with "
          "'zevirez armupgrade'"},
         "", 1},
        {"package",
         [](const TempDir& d) {
             write_file(d.file("x.rpd"), make_package({{"micr", zlib_compress(to_bytes(":00000001FF\n"))}}));
             return d.file("x.rpd");
         },
         {"Read 37 bytes", "Last ret 0", "Read 37 bytes total out of 2097152",
          "This is a firmware package, not an FPGA image: packages go with 'zevirez upgrade'"},
         "", 1},
    };
    for (const Case& c : cases) {
        TempDir dir;
        SimController sim;
        const std::string path = c.make(dir);
        RunResult r = run_tool({"fpgaflash", sim.address, path});
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(split_lines(r.out), c.out) << c.name;
        EXPECT_EQ(r.err, filled_in(c.err, path, sim.address)) << c.name;
        EXPECT_TRUE(sim.server.requests().empty()) << c.name;
        EXPECT_EQ(sim.model.epcs_flash, Bytes(kFlashSize, 0xFF)) << c.name;
    }
}

// Replies to erase and write requests that are refused; `bad` of them are
// spoiled before the model's own replies go through again.
TEST(FpgaFlash, RefusedEraseAndWriteReplies)
{
    struct Case {
        std::string name;
        const char* letters;
        int bad;
        size_t offset; // u16 field of the reply that is changed
        uint16_t value;
        Lines out; // after the head dump
        int status;
    };
    const Lines erase_rc0 = {"Received 20 bytes back", "Returncode is 0", "Got an invalid reply"};
    const Lines write_rc0 = {"Select returned 1", "Received 22 bytes back", "Returncode is 0",
                             "Got an invalid reply"};
    const Lines refused = {"Select returned 1", "Received 22 bytes back", "Returncode is 1",
                           "Got an invalid reply"};
    const Lines erase_start = {"Erasing EPCS sector at address 000000"};
    const Lines write_start = {"Writing to EPCS device at address 000000 length 32768"};
    const Case cases[] = {
        {"erase marker", "EPER", 1, 16, 0x55AB,
         concat_lines({erase_start, {"Received 20 bytes back", "Returncode is 1", "Got an invalid reply"},
               kEraseOk, write_start, kWriteOk, kVerifiedExit}),
         0},
        {"erase return code 0", "EPER", 1, 18, 0,
         concat_lines({erase_start, erase_rc0, kEraseOk, write_start, kWriteOk, kVerifiedExit}), 0},
        {"write length", "EPWD", 1, 16, 0x4000,
         concat_lines({erase_start, kEraseOk, write_start, refused, kWriteOk, kVerifiedExit}), 0},
        {"write address", "EPWD", 1, 12, 0x8000,
         concat_lines({erase_start, kEraseOk, write_start, refused, kWriteOk, kVerifiedExit}), 0},
        {"write return code 0", "EPWD", 1, 20, 0,
         concat_lines({erase_start, kEraseOk, write_start, write_rc0, kWriteOk, kVerifiedExit}), 0},
        {"erase never confirmed", "EPER", 5, 18, 0,
         concat_lines({erase_start, erase_rc0, erase_rc0, erase_rc0, erase_rc0, erase_rc0,
               {"Timed out or something", "Erase failure in FPGA flash"}}),
         1},
        {"write never confirmed", "EPWD", 5, 20, 0,
         concat_lines({erase_start, kEraseOk, write_start, write_rc0, write_rc0, write_rc0, write_rc0,
               write_rc0, {"Timed out or something", "Write failure in FPGA flash"}}),
         1},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir.file("small.rpd"), random_bytes(100, 3));
        int spoiled = 0;
        SimController sim;
        sim.server.set_script([&](const Bytes& request, const std::optional<Bytes>& model_reply, int) {
            std::vector<sim::Outgoing> out;
            if (!model_reply)
                return out;
            out.push_back({*model_reply});
            if (is_request(request, c.letters) && spoiled < c.bad) {
                ++spoiled;
                put_u16(out.back().bytes.data() + c.offset, c.value);
            }
            return out;
        });
        RunResult r = run_tool({"fpgaflash", sim.address, dir.file("small.rpd")});
        EXPECT_EQ(r.status, c.status) << c.name;
        Lines lines = without_staging(without_start(r));
        ASSERT_GE(lines.size(), 7u) << c.name;
        EXPECT_EQ(Lines(lines.begin() + 7, lines.end()), c.out) << c.name;
        // A retried request goes out unchanged.
        std::vector<Bytes> sent = requests_of(sim, c.letters);
        EXPECT_EQ(sent.size(), size_t(std::min(c.bad + 1, 5))) << c.name;
        EXPECT_TRUE(std::all_of(sent.begin(), sent.end(), [&](const Bytes& b) { return b == sent[0]; }))
            << c.name;
        if (c.status != 0)
            continue;
        EXPECT_EQ(Bytes(sim.model.epcs_flash.begin(), sim.model.epcs_flash.begin() + 100),
                  reversed(random_bytes(100, 3)))
            << c.name;
    }
}

// What was written is read back and compared: a flash byte that does not
// hold is caught, a reply damaged on the way is not taken for the flash.
TEST(FpgaFlash, ReadBack)
{
    struct Case {
        std::string name;
        std::vector<uint32_t> flipped;
        int damaged_replies; // replies to the first EPRD spoiled in a byte
        bool silent;         // no EPRD answered at all
        Lines end;
        int status;
        size_t reads;
        bool damage_moves = false; // each damaged reply spoiled in another byte
    };
    const Case cases[] = {
        {"identical", {}, 0, false, kVerifiedExit, 0, 64},
        {"a reply damaged once", {}, 1, false, kVerifiedExit, 0, 66},
        {"a byte of the zero fill that does not hold", {0x9C41}, 0, false,
         {"FPGA flash verify BAD first at address 009c41, 1 bytes differ"}, 1, 66},
        {"a block damaged twice on the way", {}, 2, false,
         {"FPGA flash verify BAD first at address 000000, 1 bytes differ"}, 1, 66},
        // Two reads that disagree say nothing of the flash: a third settles it.
        {"a block damaged twice, differently", {}, 2, false, kVerifiedExit, 0, 68, true},
        {"no read answered", {}, 0, true,
         {"Timed out or something", "Unable to read FPGA flash back"}, 1, 0},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir.file("x.rpd"), random_bytes(40000, 5));
        SimController sim;
        sim.model.flipped = c.flipped;
        int damaged = 0;
        sim.server.set_script([&](const Bytes& request, const std::optional<Bytes>& model_reply, int) {
            std::vector<sim::Outgoing> out;
            if (!model_reply || (c.silent && is_request(request, "EPRD")))
                return out;
            out.push_back({*model_reply});
            if (is_request(request, "EPRD") && get_u32(request.data() + 12) == 0 &&
                damaged < c.damaged_replies) {
                out.back().bytes[20 + (c.damage_moves ? damaged : 0)] ^= 0x01;
                ++damaged;
            }
            return out;
        });
        RunResult r = run_tool({"fpgaflash", sim.address, dir.file("x.rpd")});
        EXPECT_EQ(r.status, c.status) << c.name;
        const Lines lines = split_lines(r.out);
        ASSERT_GE(lines.size(), c.end.size()) << c.name;
        EXPECT_EQ(Lines(lines.end() - long(c.end.size()), lines.end()), c.end) << c.name << r.out;
        // The written extent, two slices of 32 blocks; a differing block is
        // read again after a neighbour. Unanswered, the first read goes out
        // until its attempts and 10 s are spent.
        if (c.silent)
            EXPECT_GT(requests_of(sim, "EPRD").size(), 5u) << c.name;
        else
            EXPECT_EQ(requests_of(sim, "EPRD").size(), c.reads) << c.name;
    }
}

// Left out on request, for workshops that cannot spare its time. Nothing
// would then catch a late copy of a staging write, so those wait their full
// time: a reply 300 ms late is no reason to send one again.
TEST(FpgaFlash, ReadBackLeftOutOnRequest)
{
    if (tool_is_windows())
        GTEST_SKIP() << "sets the environment through /usr/bin/env";
    TempDir dir;
    write_file(dir.file("x.rpd"), random_bytes(100, 5));
    SimController sim;
    bool delayed = false;
    sim.server.set_script([&](const Bytes& request, const std::optional<Bytes>& model_reply, int) {
        std::vector<sim::Outgoing> out;
        if (!model_reply)
            return out;
        const bool late = !delayed && request.size() > 14 && request[8] == 'M' && request[9] == 'W';
        delayed = delayed || late;
        out.push_back({*model_reply, false, late ? 300 : 0});
        return out;
    });
    RunResult r = run_process(
        {"/usr/bin/env", "ZEVIREZ_FPGA_NO_READBACK=1", tool_path(), "fpgaflash", sim.address, dir.file("x.rpd")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(split_lines(r.out).back(), "Exiting");
    EXPECT_EQ(r.out.find("FPGA flash verified OK"), std::string::npos);
    EXPECT_TRUE(requests_of(sim, "EPRD").empty());
    size_t staging_writes = 0;
    for (const Bytes& request : sim.server.requests())
        staging_writes += request.size() > 14 && request[8] == 'M' && request[9] == 'W';
    EXPECT_TRUE(delayed);
    EXPECT_EQ(staging_writes, 32u); // one slice in 1024-byte chunks, each sent once
}

// A quick resend leaves copies of a staging write on the way; one that
// reaches the controller after a later write to the same staging address
// spoils the slice written next. Only the read-back can tell.
TEST(FpgaFlash, LateStagingWriteFailsTheReadBack)
{
    TempDir dir;
    const Bytes image = random_bytes(40000, 5);
    write_file(dir.file("x.rpd"), image);
    SimController sim;
    std::optional<Bytes> first_write;
    bool replayed = false;
    sim.server.set_script([&](const Bytes& request, const std::optional<Bytes>& model_reply, int) {
        if (request.size() > 14 && request[8] == 'M' && request[9] == 'W') {
            if (!first_write) {
                first_write = request;
            } else if (!replayed && get_u32(request.data() + 14) == get_u32(first_write->data() + 14) &&
                       request != *first_write) {
                // The first slice's copy, held up on the way, lands now.
                Bytes ignored;
                sim.model.handle_datagram(first_write->data(), first_write->size(), ignored);
                replayed = true;
            }
        }
        std::vector<sim::Outgoing> out;
        if (model_reply)
            out.push_back({*model_reply});
        return out;
    });
    RunResult r = run_tool({"fpgaflash", sim.address, dir.file("x.rpd")});
    ASSERT_TRUE(replayed);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("FPGA flash verify BAD first at address 008000"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("FPGA flash verified OK"), std::string::npos);
    EXPECT_NE(Bytes(sim.model.epcs_flash.begin() + 32768, sim.model.epcs_flash.begin() + 40000),
              reversed(Bytes(image.begin() + 32768, image.end())));
}

TEST(FpgaFlash, FailedStagingWriteStopsBeforeTheErase)
{
    TempDir dir;
    write_file(dir.file("small.rpd"), random_bytes(100, 3));
    SimController sim;
    sim.server.set_script(rewrite([](const Bytes& request, Bytes& reply) {
        if (request.size() > 10 && request[8] == 'M' && request[9] == 'W')
            put_u16(reply.data() + 20, 0);
    }));
    RunResult r = run_tool({"fpgaflash", sim.address, dir.file("small.rpd")});
    EXPECT_EQ(r.status, 1);
    Lines lines = without_start(r);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
              (Lines{"Timed out or something", "Failed to copy data to slave"}));
    EXPECT_TRUE(requests_of(sim, "EPER").empty());
    EXPECT_EQ(sim.model.epcs_flash, Bytes(kFlashSize, 0xFF));
}

Lines progress_lines(int blocks, const std::string& verb = "Read")
{
    Lines lines;
    for (int k = 1; k <= blocks; ++k)
        lines.push_back(verb + " 1024 bytes, " + std::to_string(1024 * k) + " done out of 2097152");
    return lines;
}

// Every block is read, then read again to confirm it.
Lines dump_lines() { return concat_lines({progress_lines(2048), progress_lines(2048, "Confirmed")}); }

TEST(EpcsDump, AfterFlashingGivesTheImageBack)
{
    Bytes image = random_bytes(40000, 5);
    TempDir dir;
    write_file(dir.file("vx1.rpd"), image);
    SimController sim;
    ASSERT_EQ(run_tool({"fpgaflash", sim.address, dir.file("vx1.rpd")}).status, 0);
    size_t before = sim.server.requests().size();

    RunResult r = run_tool({"epcsdump", sim.address, dir.file("dump.bin")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(timeless(r.err),
              filled_in(closing_line("2097152 bytes dumped and confirmed into {file}"),
                        dir.file("dump.bin"), sim.address));
    EXPECT_EQ(after_start(r), concat_lines({dump_lines(), {"Exiting"}}));

    Bytes dump = read_file(dir.file("dump.bin"));
    ASSERT_EQ(dump.size(), kFlashSize);
    EXPECT_EQ(Bytes(dump.begin(), dump.begin() + 40000), image);
    EXPECT_EQ(Bytes(dump.begin() + 40000, dump.begin() + 65536), Bytes(25536, 0x00));
    EXPECT_TRUE(std::all_of(dump.begin() + 65536, dump.end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(directory_listing(dir.path()), (std::vector<std::string>{"dump.bin", "vx1.rpd"}));

    auto requests = sim.server.requests();
    std::vector<Bytes> reads(requests.begin() + long(before) + 1, requests.end());
    ASSERT_EQ(reads.size(), 4096u);
    for (uint32_t k = 0; k < 4096; ++k)
        ASSERT_EQ(reads[k], epcs_request("EPRD", k % 2048 * 1024, 1024)) << k;
}

// A reply for the wrong address is retried; the dump lands whole over what
// the output held, through a link to it, and the link stays a link.
TEST(EpcsDump, RetriesAnotherAddressAndReplacesTheOutput)
{
    bool spoiled = false;
    SimController sim;
    sim.model.epcs_flash = random_bytes(kFlashSize, 9);
    sim.server.set_script(rewrite([&](const Bytes& request, Bytes& reply) {
        if (is_request(request, "EPRD") && get_u32(request.data() + 12) == 0x400 && !spoiled) {
            spoiled = true;
            put_u32(reply.data() + 12, 0x800);
        }
    }));
    TempDir dir;
    write_file(dir.file("old.bin"), Bytes(3 * 1024 * 1024, 0x11));
    fs::create_symlink(dir.file("old.bin"), dir.file("link.bin"));

    RunResult r = run_tool({"epcsdump", sim.address, dir.file("link.bin")});
    EXPECT_EQ(r.status, 0);
    Lines expected = dump_lines();
    expected.insert(expected.begin() + 1, "Got an invalid reply");
    expected.push_back("Exiting");
    EXPECT_EQ(after_start(r), expected);
    EXPECT_EQ(requests_of(sim, "EPRD").size(), 4097u);

    EXPECT_TRUE(fs::is_symlink(dir.file("link.bin")));
    EXPECT_TRUE(read_file(dir.file("old.bin")) == reversed(random_bytes(kFlashSize, 9)));
    EXPECT_EQ(directory_listing(dir.path()), (std::vector<std::string>{"link.bin", "old.bin"}));
}

// A read reply carries no checksum: a damaged data byte passes every reply
// test. Each block is read twice and kept only when two reads in a row agree,
// the second one never a copy of the first that arrived late.
TEST(EpcsDump, DamagedBlocksAreReadAgain)
{
    struct Case {
        const char* name;
        std::function<bool(int read)> damaged; // the n-th read of block 0x400, from 1
        std::function<bool(int read)> doubled; // ... and sent twice
        int status;
        size_t rereads; // "read differently" lines
    };
    const Case cases[] = {
        {"first read damaged", [](int n) { return n == 1; }, [](int) { return false; }, 0, 1},
        {"first read damaged and doubled", [](int n) { return n == 1; }, [](int n) { return n == 1; }, 0, 1},
        {"second read damaged and doubled", [](int n) { return n == 2; }, [](int n) { return n == 2; }, 0, 2},
        {"every read different", [](int) { return true; }, [](int) { return false; }, 1, 8},
    };
    const Bytes flash = random_bytes(kFlashSize, 12);
    for (const Case& c : cases) {
        SimController sim;
        sim.model.epcs_flash = flash;
        int reads = 0;
        sim.server.set_script([&](const Bytes& request, const std::optional<Bytes>& model_reply, int) {
            std::vector<sim::Outgoing> out;
            if (!model_reply)
                return out;
            Bytes reply = *model_reply;
            if (is_request(request, "EPRD") && get_u32(request.data() + 12) == 0x400) {
                ++reads;
                if (c.damaged(reads))
                    reply[size_t(20 + reads * 7)] ^= uint8_t(reads);
                if (c.doubled(reads))
                    out.push_back({reply});
            }
            out.push_back({reply});
            return out;
        });
        TempDir dir;
        RunResult r = run_tool({"epcsdump", sim.address, dir.file("dump.bin")});
        EXPECT_EQ(r.status, c.status) << c.name;
        const Lines lines = after_start(r);
        EXPECT_EQ(size_t(std::count(lines.begin(), lines.end(),
                                    "Block at 000400 read differently, reading it again")),
                  c.rereads)
            << c.name;
        if (c.status == 0) {
            EXPECT_TRUE(read_file(dir.file("dump.bin")) == reversed(flash)) << c.name;
        } else {
            EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
                      (Lines{"Block at 000400 does not read the same twice", "Error reading epcs data"}))
                << c.name;
            EXPECT_EQ(directory_listing(dir.path()), std::vector<std::string>{}) << c.name;
        }
    }
}

// The reply length rule: no retry, nothing kept, the output path as it was.
TEST(EpcsDump, ReplyOfWrongLengthStopsAtOnce)
{
    for (size_t length : {size_t(1043), size_t(1045)}) {
        SimController sim;
        sim.server.set_script(rewrite([&](const Bytes& request, Bytes& reply) {
            if (is_request(request, "EPRD") && get_u32(request.data() + 12) == 0x800)
                reply.resize(length, 0xEE);
        }));
        TempDir dir;
        const Bytes previous = random_bytes(5000, 1);
        // Half the runs start from an existing output, half from none.
        const bool existing = length == 1043;
        if (existing)
            write_file(dir.file("dump.bin"), previous);

        RunResult r = run_tool({"epcsdump", sim.address, dir.file("dump.bin")});
        EXPECT_EQ(r.status, 1) << length;
        EXPECT_EQ(after_start(r), concat_lines({progress_lines(2), {"Error reading epcs data"}})) << length;
        EXPECT_EQ(requests_of(sim, "EPRD").size(), 3u) << length;
        if (existing) {
            EXPECT_EQ(read_file(dir.file("dump.bin")), previous);
        }
        EXPECT_EQ(directory_listing(dir.path()),
                  existing ? std::vector<std::string>{"dump.bin"} : std::vector<std::string>{})
            << length;
    }
}

// The one case here that waits for real time-outs: the unanswered read goes
// out until its five attempts and 10 s are spent.
TEST(EpcsDump, SilentControllerLeavesTheOutputUntouched)
{
    SimController sim;
    sim.server.set_script([](const Bytes& request, const std::optional<Bytes>& reply, int) {
        std::vector<sim::Outgoing> out;
        if (reply && !(is_request(request, "EPRD") && get_u32(request.data() + 12) >= 0x100000))
            out.push_back({*reply});
        return out;
    });
    TempDir dir;
    const Bytes previous = random_bytes(kFlashSize, 2);
    write_file(dir.file("dump.bin"), previous);

    RunResult r = run_tool({"epcsdump", sim.address, dir.file("dump.bin")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_start(r),
              concat_lines({progress_lines(1024), {"Timed out or something", "Error reading epcs data"}}));
    EXPECT_GT(requests_of(sim, "EPRD").size(), 1024u + 5u);
    EXPECT_TRUE(read_file(dir.file("dump.bin")) == previous);
    EXPECT_EQ(directory_listing(dir.path()), (std::vector<std::string>{"dump.bin"}));
}

TEST(EpcsDump, OutputThatCannotBeCreated)
{
    struct Case {
        std::string name;
        std::string path; // inside the test's directory unless empty
        std::string err;
    };
    const Case cases[] = {
        {"missing directory", "no/such/dump.bin", opening_refused("No such file or directory")},
        {"a directory", ".",
         opening_refused(tool_is_windows() ? "Permission denied" : "Is a directory")},
        {"empty name", "", opening_refused("No such file or directory")},
    };
    for (const Case& c : cases) {
        TempDir dir;
        SimController sim;
        const std::string path = c.path.empty() ? "" : dir.file(c.path);
        RunResult r = run_tool({"epcsdump", sim.address, path});
        EXPECT_EQ(r.status, 255) << c.name;
        EXPECT_EQ(r.err, filled_in(c.err, path, sim.address)) << c.name;
        // Found before the controller is touched: not even the bootloader start.
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_TRUE(sim.server.requests().empty()) << c.name;
        EXPECT_TRUE(directory_listing(dir.path()).empty()) << c.name;
    }
    // Nothing was made beside an empty name either, in the directory the tool ran in.
    EXPECT_FALSE(fs::exists(".tmp"));
}

// A write cut short by a file size limit is lost data: failure with the
// reason, and the output keeps what it held. The tool ignores SIGXFSZ itself;
// the shell's own ignoring, which exec keeps, changes nothing.
TEST(EpcsDump, ShortWriteKeepsTheOutput)
{
    if (tool_is_windows())
        GTEST_SKIP() << "file size limits are a POSIX matter";
    for (const char* shell : {"ulimit -f 1024 && exec \"$@\"",
                              "ulimit -f 1024 && trap '' XFSZ && exec \"$@\""}) {
        SimController sim;
        TempDir dir;
        const Bytes previous = random_bytes(5000, 4);
        write_file(dir.file("dump.bin"), previous);
        RunResult r = run_process({"/bin/sh", "-c", shell, "sh", tool_path(), "epcsdump",
                                   sim.address, dir.file("dump.bin")});
        EXPECT_EQ(r.status, 1) << shell;
        EXPECT_EQ(after_start(r), concat_lines({dump_lines(), {"Error writing file"}})) << shell;
        EXPECT_EQ(r.err, filled_in("Error writing file: File too large\n" + kWaitsInBootloader, "",
                                   sim.address))
            << shell;
        EXPECT_EQ(read_file(dir.file("dump.bin")), previous) << shell;
        EXPECT_EQ(directory_listing(dir.path()), (std::vector<std::string>{"dump.bin"})) << shell;
    }
}

// Temporary names that earlier runs left behind stand in no dump's way.
TEST(EpcsDump, LeftoverTemporaryFiles)
{
    SimController sim;
    sim.model.epcs_flash = random_bytes(kFlashSize, 12);
    TempDir dir;
    std::vector<std::string> names = {"dump.bin"};
    for (int i = 0; i < 100; ++i) {
        names.push_back("dump.bin.tmp" + (i == 0 ? std::string() : std::to_string(i)));
        write_file(dir.file(names.back()), Bytes{1});
    }
    write_file(dir.file("dump.bin"), Bytes{2});
    RunResult r = run_tool({"epcsdump", sim.address, dir.file("dump.bin")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir.file("dump.bin")) == reversed(random_bytes(kFlashSize, 12)));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(directory_listing(dir.path()), names);
}

// A file that may be written in a directory that takes no new file: written
// in place once the whole dump has been read. Run as another user, since the
// superuser may write any directory.
TEST(EpcsDump, WritableFileInAReadOnlyDirectory)
{
    if (tool_is_windows() || geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs the superuser and setpriv to run the tool as another user";
    SimController sim;
    sim.model.epcs_flash = random_bytes(kFlashSize, 13);
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    write_file(dir.file("dump.bin"), Bytes{3});
    fs::permissions(dir.file("dump.bin"), fs::perms::all);
    RunResult r = run_process({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                               "--clear-groups", tool_path(), "epcsdump", sim.address,
                               dir.file("dump.bin")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(dir.file("dump.bin")) == reversed(random_bytes(kFlashSize, 13)));
    EXPECT_EQ(directory_listing(dir.path()), (std::vector<std::string>{"dump.bin"}));
}

// A device has nothing to keep: it is written in place, never replaced by a
// file. The device here is the test's own node of the always-full device.
TEST(EpcsDump, DeviceIsWrittenInPlace)
{
    if (tool_is_windows())
        GTEST_SKIP() << "no device nodes on Windows";
    TempDir dir;
    const std::string node = dir.file("full");
    if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
        GTEST_SKIP() << "cannot create a device node here";
    SimController sim;
    RunResult r = run_tool({"epcsdump", sim.address, node});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_start(r), concat_lines({dump_lines(), {"Error writing file"}}));
    EXPECT_EQ(r.err, filled_in("Error writing file: No space left on device\n" + kWaitsInBootloader,
                               "", sim.address));
    struct stat after{};
    ASSERT_EQ(stat(node.c_str(), &after), 0);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    EXPECT_EQ(directory_listing(dir.path()), (std::vector<std::string>{"full"}));
}

// The flash commands exist on the network link only: on a USB target the
// commands are refused before anything is sent, the file left as it was.
TEST(FpgaUsb, RefusedBeforeAnythingIsSent)
{
    const Bytes previous = random_bytes(3000, 8);
    struct Case {
        const char* command;
        const char* file;
        int status;
        Lines after; // the refusal's
    };
    const Case cases[] = {
        {"fpgaflash", "file", 1, {}},
        {"epcsdump", "file", 1, {}},
        {"verify", "file.rpd", 2, {"Could not tell"}},
    };
    for (const Case& c : cases) {
        SimUsb usb;
        TempDir files;
        write_file(files.file(c.file), previous);
        RunResult r = run_usb_tool(usb, {c.command, "usb", files.file(c.file)});
        EXPECT_EQ(r.status, c.status) << c.command;
        EXPECT_EQ(split_lines(r.out),
                  concat_lines({usb_connected_lines(), {"FPGA configuration flash needs a network target"},
                                c.after}))
            << c.command;
        EXPECT_TRUE(usb.bus.reports().empty()) << c.command;
        EXPECT_EQ(read_file(files.file(c.file)), previous) << c.command;
        EXPECT_EQ(usb.model.epcs_flash, Bytes(kFlashSize, 0xFF)) << c.command;
    }
}

} // namespace
