// verify through the real executable: an Intel HEX file against the main
// flash, an FPGA image against the configuration flash, a package's main
// processor sections; statuses 0 identical, 1 differs, 2 could not tell.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "expected_flash.h"
#include "hexgen.h"
#include "lines.h"
#include "package_builder.h"
#include "process.h"
#include "sim_fixture.h"
#include "sim_process.h"
#include "test_bytes.h"

using namespace testing_support;

namespace {


// Request letters are matched from byte 8. The request must hold at least 8 + n bytes, so a short
// request never matches.
bool is_request(const Bytes& request, const char* letters)
{
    const size_t n = std::char_traits<char>::length(letters);
    return request.size() >= 8 + n && std::equal(letters, letters + n, request.begin() + 8);
}

// Counts, over all requests the simulated server recorded, those whose letters at byte 8 begin
// with the given ones.
size_t count_requests(const SimController& sim, const char* letters)
{
    const auto requests = sim.server.requests();
    return size_t(std::count_if(requests.begin(), requests.end(),
                                [&](const Bytes& r) { return is_request(r, letters); }));
}

// Banks 1 and 9 (4 KiB and 32 KiB) and the boot vectors in bank 0.
const std::string kFirmware = make_intel_hex(
    {{0x0000, random_bytes(64, 1)}, {0x1100, random_bytes(300, 2)}, {0x10000, random_bytes(5000, 3)}});
// 70000 bytes fill the region at 0 (0x10000 bytes) and 4464 bytes of the next. The expected lines
// give that region's length as 0x1400, which is 5 blocks of 0x400.
const Bytes kImage = random_bytes(70000, 4); // two regions, the second partly filled

// reply_twice: two replies to one read damaged differently, which must not
// pass for a flash that differs; reply_always: every one, so that no two
// reads ever agree.
enum class Damage { none, flip, reply_once, reply_twice, reply_always, silent };

struct Case {
    const char* name;
    const char* file;
    Damage damage;
    int status;
    Lines expected; // lines the output holds, in this order
    // An exact count, except for the silent cases, where it is a minimum.
    size_t reads;   // MR or EPRD requests
};

// Picks the contents by name. text.rpd holds HEX text under an FPGA image's name, to be refused.
// both.zrp packs the same firmware, zlib-compressed, as both a "micr" and a "slav" section.
// bad.zrp is 100 random bytes, and any other name gets a line of text.
std::string make_file(const TempDir& dir, const std::string& name)
{
    const std::string path = dir.file(name);
    if (name.ends_with(".hex"))
        write_file(path, kFirmware);
    else if (name == "image.rpd")
        write_file(path, kImage);
    else if (name == "text.rpd")
        write_file(path, kFirmware);
    else if (name == "both.zrp")
        write_file(path, make_package({{"micr", zlib_compress(to_bytes(kFirmware))},
                                       {"slav", zlib_compress(to_bytes(kFirmware))}}));
    else if (name == "bad.zrp")
        write_file(path, random_bytes(100, 5));
    else
        write_file(path, "notes\n");
    return path;
}

// Reads are 0x400 bytes each. A bank that differs is read once more in full: 40 + 32 = 72. Two
// damaged replies need a third read of bank 9: 40 + 32 + 32 = 104. For the FPGA image, a block
// that differs is reread together with a neighbour, giving 69 + 2 = 71.
TEST(Verify, Table)
{
    // Banks 0, 1 and 9: 4 + 4 + 32 reads; the region at 0 and the next: 69 blocks.
    const Case cases[] = {
        {"hex identical", "fw.hex", Damage::none, 0,
         {"Bank 0 at 00000 length 1000: identical", "Bank 1 at 01000 length 1000: identical",
          "Bank 9 at 10000 length 8000: identical", "Identical"},
         40},
        {"hex, one byte that does not hold", "fw.hex", Damage::flip, 1,
         {"Bank 1 at 01000 length 1000: identical", "Bank 9 at 10000 length 8000: differs",
          "  differs at 010345, 1 bytes", "Differs"},
         72},
        {"hex, a reply damaged once", "fw.hex", Damage::reply_once, 0, {"Identical"}, 72},
        {"hex, a reply damaged twice", "fw.hex", Damage::reply_twice, 0, {"Identical"}, 104},
        // The first read and eight more; reading stops there.
        {"hex, a reply damaged every time", "fw.hex", Damage::reply_always, 2,
         {"Bank 9 does not read the same twice", "Bank 9 at 10000 length 8000: not read",
          "Could not tell"},
         40 + 8 * 32},
        {"hex, no reply", "fw.hex", Damage::silent, 2,
         {"Timed out or something", "Bank 0 at 00000 length 1000: not read", "Could not tell"}, 5},
        {"rpd identical", "image.rpd", Damage::none, 0,
         {"Region at 000000 length 10000: identical", "Region at 010000 length 1400: identical",
          "Identical"},
         69},
        {"rpd, one byte that does not hold", "image.rpd", Damage::flip, 1,
         {"Region at 010000 length 1400: differs", "  differs at 010345, 1 bytes", "Differs"}, 71},
        {"rpd, a reply damaged once", "image.rpd", Damage::reply_once, 0, {"Identical"}, 71},
        {"rpd, a reply damaged twice", "image.rpd", Damage::reply_twice, 0, {"Identical"}, 73},
        {"rpd, a reply damaged every time", "image.rpd", Damage::reply_always, 2,
         {"Block at 010000 does not read the same twice", "Configuration flash not read",
          "Could not tell"},
         64 + 1 + 8 * 2}, // each reread after a neighbour
        {"rpd, no reply", "image.rpd", Damage::silent, 2,
         {"Timed out or something", "Configuration flash not read", "Could not tell"}, 5},
        {"package, slave section named", "both.zrp", Damage::flip, 1,
         {"Section 1: main processor firmware", "  differs at 010345, 1 bytes",
          "Section 2: slave processor firmware, which cannot be read: not compared", "Differs"},
         72},
        // Refused before contact.
        {"neither kind", "notes.txt", Damage::none, 2,
         {"Cannot verify '{file}': name an Intel HEX file (.hex), an FPGA image (.rpd) or a "
          "package (.zrp)",
          "Could not tell"},
         0},
        {"Intel HEX as FPGA image", "text.rpd", Damage::none, 2,
         {"This is Intel HEX text, not an FPGA image: main processor firmware goes with "
          "'zevirez armupgrade'",
          "Could not tell"},
         0},
        {"bad package", "bad.zrp", Damage::none, 2, {"Unsupported file format", "Could not tell"}, 0},
        {"missing file", "absent.hex", Damage::none, 2, {"Could not tell"}, 0},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // The file's suffix decides which read request counts and where that request carries its
        // address.
        const bool fpga = std::string(c.file).ends_with(".rpd");
        std::string path = dir.file(c.file);
        // absent.hex is never written, so the tool meets a missing file.
        if (std::string(c.file) != "absent.hex")
            path = make_file(dir, c.file);
        SimController sim;
        // The flash as programming the file would leave it, then the damage.
        sim.model.main_flash = flash_after_programming(kFirmware, Bytes(kMainFlashBytes, 0xFF));
        sim.model.epcs_flash = epcs_after_flashing(kImage, Bytes(kEpcsBytes, 0xFF));
        // The same bit is flipped at 0x10345 in both flashes. That byte falls in bank 9 and in the
        // FPGA image's second region, which is what the "differs at 010345" lines name.
        if (c.damage == Damage::flip) {
            sim.model.main_flash[0x10345] ^= 0x10;
            sim.model.epcs_flash[0x10345] ^= 0x10;
        }
        const char* read = fpga ? "EPRD" : "MR";
        // Captured by reference, so the count of damaged replies carries across every call the
        // server makes in this case.
        int damaged = 0;
        sim.server.set_script([&](const Bytes& request, const std::optional<Bytes>& reply, int) {
            std::vector<sim::Outgoing> out;
            // An empty list sends no answer. A silent case drops only the read replies; other
            // requests are still answered.
            if (!reply || (c.damage == Damage::silent && is_request(request, read)))
                return out;
            out.push_back({*reply});
            // The address field sits at byte 12 in an EPRD request and at byte 10 in an MR
            // request.
            const uint32_t at = get_u32(request.data() + (fpga ? 12 : 10));
            // reply_always allows 100 damaged replies, more than the nine reads of bank 9 the case
            // expects, so every read at that address comes back damaged.
            const int damages = c.damage == Damage::reply_once     ? 1
                                : c.damage == Damage::reply_twice  ? 2
                                : c.damage == Damage::reply_always ? 100
                                                                   : 0;
            // Only reads at 0x10000 are damaged, each at a different byte (30, 31, ...), so no two
            // damaged replies ever agree with each other.
            if (is_request(request, read) && at == 0x10000 && damaged < damages)
                out.back().bytes[30 + damaged++] ^= 0x01;
            return out;
        });
        RunResult r = run_tool({"verify", sim.address, path});
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
        // A difference is an answer: the closing line, not a failure's hint.
        const size_t done = r.err.find("Done: flash compared with the file: ");
        if (c.status == 2) {
            EXPECT_EQ(done, std::string::npos) << c.name << "\n" << r.err;
        } else {
            EXPECT_EQ(r.err.find(c.status == 0 ? "identical in " : "it differs in ", done),
                      done + 36)
                << c.name << "\n" << r.err;
        }
        const Lines lines = split_lines(r.out);
        auto at = lines.begin();
        // Each expected line is searched for from the previous match onward. This enforces their
        // order while letting other lines come between.
        for (std::string line : c.expected) {
            // 6 is the length of "{file}", which is replaced by the file's path in this temporary
            // directory.
            if (const size_t f = line.find("{file}"); f != std::string::npos)
                line.replace(f, 6, path);
            at = std::find(at, lines.end(), line);
            EXPECT_NE(at, lines.end()) << c.name << ": " << line << "\n" << r.out;
        }
        if (c.damage == Damage::silent) // resent until five attempts and 10 s are spent
            EXPECT_GE(count_requests(sim, read), c.reads) << c.name;
        else
            EXPECT_EQ(count_requests(sim, read), c.reads) << c.name;
        // Files refused before any contact, or missing, must leave the server with no request of
        // any kind.
        if (c.reads == 0) {
            EXPECT_TRUE(sim.server.requests().empty()) << c.name;
        }
        // Nothing written, whatever the outcome.
        EXPECT_EQ(count_requests(sim, "MW") + count_requests(sim, "FL") + count_requests(sim, "EPWD") +
                      count_requests(sim, "EPER"),
                  0u)
            << c.name;
    }
}

// The simulator's --flip: programming through a byte that does not hold
// fails, and verify names the byte.
TEST(Verify, SimulatorFlashThatDoesNotHold)
{
    TempDir dir;
    const std::string firmware = dir.file("fw.hex");
    write_file(firmware, kFirmware);
    const std::string image = dir.file("image.rpd");
    write_file(image, kImage);
    // A separate simulator process whose --flip makes the byte at 0x10345 fail to hold. armupgrade
    // and fpgaflash both end with status 1, and each verify afterwards names that byte.
    SimProcess sim({"--quiet", "--flip", "0x10345"});
    EXPECT_EQ(run_tool({"armupgrade", sim.address(), firmware}).status, 1);
    RunResult v = run_tool({"verify", sim.address(), firmware});
    EXPECT_EQ(v.status, 1);
    EXPECT_NE(v.out.find("\n  differs at 010345, 1 bytes\n"), std::string::npos) << v.out;
    RunResult f = run_tool({"fpgaflash", sim.address(), image});
    // The byte that fails to hold is caught by fpgaflash's own check, as it is by armupgrade
    // above.
    EXPECT_EQ(f.status, 1);
    EXPECT_NE(f.out.find("\nFPGA flash verify BAD first at address 010345, 1 bytes differ\n"),
              std::string::npos);
    RunResult fv = run_tool({"verify", sim.address(), image});
    EXPECT_EQ(fv.status, 1);
    EXPECT_NE(fv.out.find("\n  differs at 010345, 1 bytes\n"), std::string::npos) << fv.out;
}

} // namespace
