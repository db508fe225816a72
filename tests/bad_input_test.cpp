// Hostile and broken inputs given to the real executable: each ends with a
// clear message and a non-zero status, never a hang or a crash. A bad input
// file or target reaches the controller not at all.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hexgen.h"
#include "hints.h"
#include "lines.h"
#include "package_builder.h"
#include "process.h"
#include "sim_fixture.h"
#include "test_bytes.h"
#include "tool_requests.h"

using namespace testing_support;

namespace {

using testing_support::kStartLines;
using testing_support::random_bytes;


// A four-byte Intel HEX file placed at 0x10000, used as the payload of packages whose framing, not
// their content, is what is wrong.
const Bytes kFirmware = to_bytes(make_intel_hex({{0x10000, {1, 2, 3, 4}}}));

std::string file(const TempDir& dir, const std::string& name, const Bytes& bytes)
{
    write_file(dir.file(name), bytes);
    return dir.file(name);
}

std::string package_file(const TempDir& dir, const std::vector<PackageSection>& sections)
{
    // Every package goes under the same name, p.zrp, in the case's own directory.
    return file(dir, "p.zrp", make_package(sections));
}

std::string fifo(const TempDir& dir)
{
    const std::string path = dir.file("fifo");
    // Nobody opens either end of the pipe. A non-blocking open for writing without a reader fails
    // with ENXIO, the 'No such device or address' the dump cases expect. A failed mkfifo throws
    // out of the case that asked for it.
    if (mkfifo(path.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo failed");
    return path;
}

// The closing hint for every malformed or unusable target; the host name and port cases put a more
// specific hint before it.
const std::string kTargetForms =
    "Hint: a target is an IPv4 address in dotted form without leading zeros, such as "
    "192.168.10.1, or usb, or usb:<product name>.\n";
const std::string kNoHostName = "Hint: give the controller's address, not a host name.\n";

// The reason that follows 'Hint: Intel HEX line N: ' when a line fails the record syntax or its
// checksum.
const std::string kNotHex =
    "not an Intel HEX record: a ':', hexadecimal digits and a matching checksum, nothing but "
    "blanks after it\n";

struct Case {
    // Label streamed with every failed expectation, so a failure names its case.
    const char* name;
    const char* command;
    // The file argument; the target is the simulator unless `target` is set.
    std::function<std::string(const TempDir&)> make;
    Lines out; // after the bootloader start's lines, when it runs
    std::string err; // hints included; a template of hints.h
    // Expected exit status: 1 for refused input, 255 where a file cannot be opened or the download
    // fails, and 2 for verify.
    int status;
    // When true, the output must begin with kStartLines and the only request must be the
    // bootloader start. Every case below sets it false.
    bool starts_bootloader;
    // Replaces the simulator's address as the target; a null pointer keeps the simulator's
    // address.
    const char* target = nullptr;
};

TEST(BadInput, RefusedClearlyAndNothingSent)
{
    // Covers files that cannot be opened or read, endless or empty input, packages with broken
    // records, malformed HEX text and malformed targets. The expected status and messages differ
    // per command.
    const Case cases[] = {
        // A directory where a file belongs.
        {"directory as package", "upgrade", [](const TempDir& d) { return d.path(); },
         {"Error opening file for reading"}, "Cannot open '{file}': Is a directory\n", 1, false},
        {"directory as firmware", "armupgrade", [](const TempDir& d) { return d.path(); },
         {}, opening_refused("Is a directory"), 255, false},
        {"directory as FPGA image", "fpgaflash", [](const TempDir& d) { return d.path(); },
         {}, opening_refused("Is a directory"), 255, false},
        {"directory as dump file", "epcsdump", [](const TempDir& d) { return d.path(); },
         {}, opening_refused("Is a directory"), 255, false},
        {"dump into a missing directory", "epcsdump",
         [](const TempDir& d) { return d.file("no/such/dump.bin"); }, {},
         opening_refused("No such file or directory"), 255, false},
        {"directory as main flash dump", "armdump", [](const TempDir& d) { return d.path(); },
         {}, opening_refused("Is a directory"), 255, false},
        {"main flash dump into a missing directory", "armdump",
         [](const TempDir& d) { return d.file("no/such/flash.hex"); }, {},
         opening_refused("No such file or directory"), 255, false},
        {"FIFO without reader as main flash dump", "armdump", fifo, {},
         opening_refused("No such device or address"), 255, false},
        // Files that cannot be read, also by root: a link to nothing opens
        // nothing; /proc/self/mem opens, but reading its first page fails.
        {"dangling link as firmware", "armupgrade",
         [](const TempDir& d) {
             // The link points at a file that was never created, so opening it fails with ENOENT
             // even for root, which permissions could not guarantee.
             std::filesystem::create_symlink(d.file("gone.hex"), d.file("link.hex"));
             return d.file("link.hex");
         },
         {}, opening_refused("No such file or directory"), 255, false},
        {"read error in firmware", "armupgrade", [](const TempDir&) { return "/proc/self/mem"; },
         {"Incomplete program file", "Last return value -1", "Exiting"},
         "Hint: Intel HEX line 1: the file could not be read\n", 1, false},
        {"read error in FPGA image", "fpgaflash", [](const TempDir&) { return "/proc/self/mem"; },
         {"Last ret 0", "Error reading file"}, "", 1, false},
        // A FIFO nobody writes to reads as empty instead of blocking for ever.
        {"FIFO without writer as firmware", "armupgrade", fifo,
         {"Incomplete program file", "Last return value -2", "Exiting"},
         "Hint: Intel HEX line 1: the file ends without an end-of-file record (:00000001FF)\n", 1,
         false},
        {"FIFO without writer as package", "upgrade", fifo, {"Error reading file"}, "", 1, false},
        // Endless input.
        {"/dev/zero as FPGA image", "fpgaflash", [](const TempDir&) { return "/dev/zero"; },
         {"Read 2097153 bytes", "Last ret 0", "Read 2097153 bytes total out of 2097152",
          "Did not reach EOF, unaligned read", "FPGA image is more than the flash's 2097152 bytes"},
         "", 1, false},
        {"/dev/zero as package", "upgrade", [](const TempDir&) { return "/dev/zero"; },
         {"Error reading file"}, "", 1, false},
        // Packages whose records do not fit the file, and one that inflates past any use.
        {"section length past the end", "upgrade",
         [](const TempDir& d) {
             // The section claims one byte more than its compressed data, so its record ends one
             // byte past the file.
             const Bytes data = zlib_compress(kFirmware);
             return package_file(d, {{"micr", data, uint32_t(data.size() + 1)}});
         },
         {"Section record runs past the end of the package"}, "", 1, false},
        {"section length 0xFFFFFFFF", "upgrade",
         [](const TempDir& d) {
             // The largest 32-bit length must be refused with the same message as a length just
             // one byte too long.
             return package_file(d, {{"micr", zlib_compress(kFirmware), 0xFFFFFFFFu}});
         },
         {"Section record runs past the end of the package"}, "", 1, false},
        {"record header cut short", "upgrade",
         [](const TempDir& d) {
             Bytes p = make_package({{"micr", zlib_compress(kFirmware)}});
             // These five bytes after the last section start a record header that the file ends in
             // the middle of. seal_package is run again after the append.
             p.insert(p.end(), {9, 0, 0, 0, 'm'});
             seal_package(p);
             return file(d, "p.zrp", p);
         },
         {"Section record runs past the end of the package"}, "", 1, false},
        {"section that inflates past 64 MiB", "upgrade",
         [](const TempDir& d) {
             // 65 MiB of one repeated byte compresses to a small section but would inflate just
             // past the 64 MiB limit. The hint names the section by its position and tag.
             return package_file(d, {{"micr", zlib_compress(Bytes(65u << 20, '0'), 9)}});
         },
         {"Error -4 when unpacking"},
         "Hint: section 1 ('micr') of the package was refused; nothing was sent to the controller.\n", 1,
         false},
        // Without the recovery server (no network here) the controller is not touched.
        {"recover with no network", "recover", [](const TempDir&) { return "42"; },
         {"Error reading source"},
         "Hint: the download of https://recovery.ulvark.example/recover42 failed: {reason}\n", 255,
         false},
        // Text that is no Intel HEX, or holds no data.
        {"HEX file without data", "armupgrade",
         [](const TempDir& d) { return file(d, "empty.hex", to_bytes(":00000001FF\n")); },
         {"HEX file holds no data", "Exiting"}, "", 1, false},
        {"NUL inside a HEX line", "armupgrade",
         [](const TempDir& d) {
             return file(d, "nul.hex", to_bytes(":020000040001F9" + std::string(1, '\0') +
                                                hex_line(0, 0, Bytes(16, 7)) + "\n:00000001FF\n"));
         },
         {"Incomplete program file", "Last return value -3", "Exiting"},
         "Hint: Intel HEX line 1: " + kNotHex, 1, false},
        {"100,000-character line", "armupgrade",
         [](const TempDir& d) { return file(d, "long.hex", to_bytes(":" + std::string(99999, 'F') + "\n")); },
         {"Incomplete program file", "Last return value -3", "Exiting"},
         "Hint: Intel HEX line 1: " + kNotHex, 1, false},
        {"binary garbage as firmware", "armupgrade",
         [](const TempDir& d) { return file(d, "garbage.hex", random_bytes(5000, 11)); },
         {"Incomplete program file", "Last return value -3", "Exiting"},
         "Hint: Intel HEX line 1: " + kNotHex, 1, false},
        // The hint counts lines: the fault is on the fourth.
        {"bad checksum on line 4", "armupgrade",
         [](const TempDir& d) {
             std::vector<std::string> lines{":020000021000EC", hex_line(0, 0, Bytes(16, 7)),
                                            hex_line(0, 16, Bytes(16, 7)),
                                            hex_line(0, 32, Bytes(16, 7)), ":00000001FF"};
             // Toggling the last digit between '0' and '1' always changes it, so the fourth line,
             // index 3, no longer matches its checksum.
             lines[3].back() = lines[3].back() == '0' ? '1' : '0'; // its checksum
             std::string text;
             for (const std::string& line : lines)
                 text += line + "\n";
             return file(d, "bad.hex", to_bytes(text));
         },
         {"Setting offset to 10000", "Incomplete program file", "Last return value -3", "Exiting"},
         "Hint: Intel HEX line 4: " + kNotHex, 1, false},
        {"data past the flash on line 2", "armupgrade",
         [](const TempDir& d) {
             return file(d, "far.hex", to_bytes(":020000040008F2\n" + hex_line(0, 0, Bytes(16, 7)) +
                                                "\n:00000001FF\n"));
         },
         {"Setting offset to 80000", "Data out of bounds", "Exiting"},
         "Hint: Intel HEX line 2: data beyond the end of the processor's flash\n", 1, false},
        {"binary garbage as package", "upgrade",
         [](const TempDir& d) { return file(d, "garbage.zrp", random_bytes(5000, 11)); },
         {"Unsupported file format"}, "", 1, false},
        // Targets that are no IPv4 address in dotted form, refused for every command.
        {"host name", "startloader", nullptr, {"Invalid target address 'controller.local'"},
         kNoHostName + kTargetForms, 1, false, "controller.local"},
        {"three parts", "armupgrade", [](const TempDir&) { return "vx1.hex"; },
         {"Invalid target address '192.168.10'"}, kTargetForms, 1, false, "192.168.10"},
        {"octet above 255", "reboot", nullptr, {"Invalid target address '192.168.10.256'"},
         kTargetForms, 1, false, "192.168.10.256"},
        {"leading zero", "epcsdump", [](const TempDir&) { return "dump.bin"; },
         {"Invalid target address '192.168.010.1'"}, kTargetForms, 1, false, "192.168.010.1"},
        {"trailing text", "unpack", nullptr, {"Invalid target address '127.0.0.1 x'"},
         kTargetForms, 1, false, "127.0.0.1 x"},
        {"host name of this machine", "reboot", nullptr, {"Invalid target address 'localhost'"},
         "Hint: give the address, not a host name: 127.0.0.1 for this machine.\n" + kTargetForms,
         1, false, "localhost"},
        {"with a port", "startloader", nullptr, {"Invalid target address '10.0.0.1:16161'"},
         "Hint: a target has no port: the controller always listens on UDP port 16161.\n" +
             kTargetForms,
         1, false, "10.0.0.1:16161"},
        {"empty", "configure", nullptr, {"Invalid target address ''"}, kTargetForms, 1, false, ""},
        // Addresses in the right form that name no single controller.
        {"unspecified address", "startloader", nullptr, {"Invalid target address '0.0.0.0'"},
         kTargetForms, 1, false, "0.0.0.0"},
        {"broadcast", "fpgaflash", [](const TempDir&) { return "x.rpd"; },
         {"Invalid target address '255.255.255.255'"}, kTargetForms, 1, false, "255.255.255.255"},
        {"lowest multicast", "reboot", nullptr, {"Invalid target address '224.0.0.1'"},
         kTargetForms, 1, false, "224.0.0.1"},
        {"highest multicast", "armupgrade", [](const TempDir&) { return "vx1.hex"; },
         {"Invalid target address '239.255.255.255'"}, kTargetForms, 1, false, "239.255.255.255"},
        // A comparison that cannot reach the controller could not tell.
        {"verify towards no address", "verify", [](const TempDir&) { return "vx1.hex"; },
         {"Invalid target address '192.168.10'"}, kTargetForms, 2, false, "192.168.10"},
    };
    for (const Case& c : cases) {
        // Each case gets its own directory and simulator, so no file or request carries over
        // between cases.
        TempDir dir;
        SimController sim;
        // A case's own target is used when set, even the empty string, because only a null pointer
        // falls back to the simulator.
        std::vector<std::string> args{c.command, c.target ? c.target : sim.address};
        // Cases without make pass only the command and target, as the target cases for reboot or
        // startloader need.
        if (c.make)
            args.push_back(c.make(dir));
        RunResult r = run_tool(args);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
        Lines out = split_lines(r.out);
        // The bootloader's start lines are checked and cut off, so out holds only the lines that
        // follow them.
        if (c.starts_bootloader) {
            ASSERT_GE(out.size(), kStartLines.size()) << c.name;
            EXPECT_EQ(Lines(out.begin(), out.begin() + long(kStartLines.size())), kStartLines);
            out.erase(out.begin(), out.begin() + long(kStartLines.size()));
        }
        EXPECT_EQ(out, c.out) << c.name;
        // The reason a download failed is the system's.
        std::string err = r.err;
        // Replaces the text between ' failed: ' and the end of that line with {reason}, so the
        // template need not know the system's error text. For example, 'failed: Could not resolve
        // host' becomes 'failed: {reason}'.
        if (const size_t from = err.find("the download of "); from != std::string::npos) {
            // min covers a final line without a newline, where find returns npos.
            const size_t end = std::min(err.find('\n', from), err.size());
            const size_t reason = err.rfind(" failed: ", end);
            // The match must lie after 'the download of ', which keeps an earlier line's ' failed:
            // ' from being replaced. 9 is the length of ' failed: '.
            if (reason != std::string::npos && reason > from)
                err.replace(reason + 9, end - reason - 9, "{reason}");
        }
        // filled_in gets the file argument, or an empty string when there is none, and the target
        // to fill into the template.
        EXPECT_EQ(err, filled_in(c.err, args.size() > 2 ? args[2] : "", args[1])) << c.name;
        const auto requests = sim.server.requests();
        // Nothing may reach the controller except the bootloader start, and only in cases that
        // expect it.
        ASSERT_EQ(requests.size(), c.starts_bootloader ? 1u : 0u) << c.name;
        if (c.starts_bootloader) {
            EXPECT_EQ(requests[0], to_bytes("ECUCOMMSU!STARTBOOTLOADER")) << c.name;
        }
    }
}


// A FIFO whose other end nobody holds: fopen would wait for it for ever. As
// an image it reads as empty and is refused before anything is sent; as the
// dump it cannot be opened, and nothing is sent either.
TEST(BadInput, FifoWithoutPeerNeverBlocks)
{
    struct FifoCase {
        const char* command;
        int status;
        std::string line; // the last line on standard output
        std::string err;
        size_t requests;
    };
    // fpgaflash opens the FIFO for reading and finds it empty. epcsdump opens it for writing and,
    // with no reader, is refused with ENXIO.
    const FifoCase cases[] = {
        {"fpgaflash", 1, "FPGA image is empty", "", 0},
        {"epcsdump", 255, "", opening_refused("No such device or address"), 0},
    };
    for (const FifoCase& c : cases) {
        TempDir dir;
        SimController sim;
        const std::vector<std::string> args{c.command, sim.address, fifo(dir)};
        RunResult r = run_tool(args);
        EXPECT_EQ(r.status, c.status) << c.command;
        const Lines out = split_lines(r.out);
        // epcsdump prints nothing on standard output, so an empty output compares as the empty
        // string.
        EXPECT_EQ(out.empty() ? "" : out.back(), c.line) << c.command;
        EXPECT_EQ(r.err, filled_in(c.err, args[2], args[1])) << c.command;
        EXPECT_EQ(sim.server.requests().size(), c.requests) << c.command;
        // The EPCS flash still reads all 0xFF, so neither command changed it.
        EXPECT_TRUE(std::all_of(sim.model.epcs_flash.begin(), sim.model.epcs_flash.end(),
                                [](uint8_t b) { return b == 0xFF; }))
            << c.command;
    }
}

} // namespace
