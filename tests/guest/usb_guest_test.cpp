// The real tool against zevirez-sim --usb inside a QEMU guest, where the
// simulator is a HID device of the guest's kernel (uhid) and the tool finds
// and drives it through sysfs and hidraw, as on a user's machine. One boot
// runs every scenario of init.sh; each test here checks one of them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "base/bytes.h"
#include "expected_flash.h"
#include "guest_vm.h"
#include "hexgen.h"
#include "hints.h"
#include "line_order.h"
#include "lines.h"
#include "process.h"
#include "test_bytes.h"

using namespace testing_support;

namespace {

using testing_support::random_bytes;

using Bytes = std::vector<uint8_t>;

// Used both as QEMU's time limit and in the failure message, so the two cannot disagree.
constexpr int kBootTimeLimitS = 300;

// One scenario of the guest run as parse_console rebuilds it from "@@" console lines; status and
// sim_status stay at -1000 and seconds at -1 when the guest never reported them.
struct Scenario {
    // seen is set by "begin", ended by "end"; scenario() accepts only ended ones, so a scenario
    // cut short by a crash or the time limit fails instead of passing on partial lines.
    bool seen = false;
    bool ended = false;
    Lines out, err, sim, devices;
    int status = -1000;
    int sim_status = -1000;
    double seconds = -1;
    // Files the guest sent back, keyed by the name given on "@@ file", already base64-decoded and
    // gunzipped.
    std::map<std::string, Bytes> files;
};

// Filled once per process by guest_outcome; a non-empty skip_reason makes every test skip, and a
// non-empty failure makes every test that asks for a scenario fail.
struct GuestOutcome {
    std::string skip_reason; // QEMU cannot run here
    std::string failure;     // the guest could not be made or did not finish
    // At most the last 3000 characters of the console, shown alongside a failure.
    std::string console_tail;
    double seconds = 0;
    std::map<std::string, Scenario> scenarios;
};

// ---- inputs -------------------------------------------------------------

struct Firmware {
    // The same block list yields the hex text put into the guest and the expected flash the checks
    // compare with.
    std::vector<HexBlock> blocks;
    std::string text() const { return make_intel_hex(blocks); }
};

// The main flash a verified programming run of `firmware` leaves on an erased
// controller.
Bytes programmed_flash(const Firmware& firmware)
{
    // Starts from kMainFlashBytes of 0xFF, the erased state, and applies the hex text on top.
    return flash_after_programming(firmware.text(), Bytes(kMainFlashBytes, 0xFF));
}

// Two banks each: bank 0 (boot vectors) and one more.
const Firmware& main_firmware()
{
    // Static, so the bytes written to /data/main.hex at boot and those the checks expect come from
    // one object; the bank-0 block is listed after the higher block.
    static const Firmware f{{{0x3000, random_bytes(0x100, 1)}, {0x0000, random_bytes(0x140, 2)}}};
    return f;
}
const Firmware& slave_firmware()
{
    static const Firmware f{{{0x1000, random_bytes(0x80, 3)}, {0x0000, random_bytes(0x100, 4)}}};
    return f;
}
// Package firmware goes to /data/package-main.hex and /data/package-slave.hex and is what the
// upgrade test compares against; its blocks differ in address and size from the plain pair's.
const Firmware& package_main_firmware()
{
    static const Firmware f{{{0x5000, random_bytes(0x60, 5)}, {0x0000, random_bytes(0x40, 6)}}};
    return f;
}
const Firmware& package_slave_firmware()
{
    static const Firmware f{{{0x2000, random_bytes(0x44, 7)}, {0x0000, random_bytes(0x20, 8)}}};
    return f;
}

// ---- console ------------------------------------------------------------

std::optional<Bytes> base64_decode(const std::string& text)
{
    // Decodes standard base64 (A–Z, a–z, 0–9, '+', '/'); the first '=' ends the input, and any
    // other character, a newline included, rejects the whole text.
    Bytes out;
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '+')
            value = 62;
        else if (c == '/')
            value = 63;
        else if (c == '=')
            break;
        else
            return std::nullopt;
        // Each character adds 6 bits; once 8 or more are pending, the oldest 8 form a byte and the
        // uint8_t cast drops anything older. Example: four characters give 24 bits, so three
        // bytes; two characters give 12 bits, so one byte and 4 leftover bits that are dropped.
        buffer = buffer << 6 | uint32_t(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t(buffer >> bits));
        }
    }
    return out;
}

// Decompresses a whole gzip stream held in memory; 16 + MAX_WBITS tells zlib to expect a gzip
// header and trailer rather than a raw zlib stream.
std::optional<Bytes> gunzip(const Bytes& packed)
{
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return std::nullopt;
    Bytes out;
    Bytes chunk(65536);
    stream.next_in = const_cast<Bytef*>(packed.data());
    stream.avail_in = uInt(packed.size());
    int code = Z_OK;
    // Output comes in 64 KiB chunks: each inflate call fills at most one chunk, and only its
    // filled part (size minus avail_out) is appended. The loop stops at Z_STREAM_END or at any
    // other code, such as Z_BUF_ERROR when the input ends before the stream does.
    while (code == Z_OK) {
        stream.next_out = chunk.data();
        stream.avail_out = uInt(chunk.size());
        code = inflate(&stream, Z_NO_FLUSH);
        out.insert(out.end(), chunk.begin(), chunk.end() - stream.avail_out);
    }
    inflateEnd(&stream);
    // Only a stream that reached its gzip end counts; truncated or corrupt input yields nullopt
    // even if some bytes were inflated.
    if (code != Z_STREAM_END)
        return std::nullopt;
    return out;
}

// Keeps only console lines containing "@@ ", which may follow other output on the same line: "xx@@
// out hello world" gives key "out" and value "hello world". Marker lines outside a begin..end pair
// are ignored, except "done".
void parse_console(const std::string& console, GuestOutcome& outcome)
{
    std::stringstream lines(console);
    std::string line;
    Scenario* current = nullptr;
    std::string file_name, file_data;
    bool done = false;
    while (std::getline(lines, line)) {
        const size_t at = line.find("@@ ");
        if (at == std::string::npos)
            continue;
        const std::string rest = line.substr(at + 3);
        const size_t space = rest.find(' ');
        const std::string key = rest.substr(0, space);
        const std::string value = space == std::string::npos ? "" : rest.substr(space + 1);
        if (key == "begin") {
            // A repeated begin with the same name reuses the map entry, so its lines are appended
            // to the earlier ones.
            current = &outcome.scenarios[value];
            current->seen = true;
        } else if (key == "done") {
            done = true;
        } else if (!current) {
            continue;
        } else if (key == "out") {
            current->out.push_back(value);
        } else if (key == "err") {
            current->err.push_back(value);
        } else if (key == "sim") {
            current->sim.push_back(value);
        } else if (key == "device") {
            current->devices.push_back(value);
        } else if (key == "status") {
            current->status = std::stoi(value);
        } else if (key == "simexit") {
            current->sim_status = std::stoi(value);
        } else if (key == "seconds") {
            current->seconds = std::stod(value);
        } else if (key == "file") {
            // A file spans several lines: "file" names it and clears the buffer, each "data" line
            // appends a base64 piece, and "eof" decodes and gunzips the joined text; if either
            // step fails the file is left out and the test asking for it fails at its count check.
            file_name = value;
            file_data.clear();
        } else if (key == "data") {
            file_data += value;
        } else if (key == "eof") {
            if (auto packed = base64_decode(file_data))
                if (auto bytes = gunzip(*packed))
                    current->files[file_name] = *bytes;
        } else if (key == "end") {
            current->ended = true;
            current = nullptr;
        }
    }
    // Without "done" the run counts as failed even if every scenario seen ended, since later
    // scenarios may be missing altogether.
    if (!done)
        outcome.failure = "the guest did not finish its scenarios";
}

// ---- the guest ----------------------------------------------------------

std::string build_and_boot(const TempDir& dir, GuestOutcome& outcome)
{
    // Returns the first reason the guest could not be made or did not finish, or an empty string
    // when the console was parsed and held "done".
    std::string why;
    const std::optional<guest::GuestKernel> kernel = guest::find_kernel(why);
    if (!kernel)
        return why;
    const std::string vmlinux = dir.file("vmlinux");
    if (!guest::extract_vmlinux(kernel->image, vmlinux, why))
        return why;
    // module_files returns these plus their dependencies in load order; the guest gets the files
    // under /modules, with that order listed in /modules/order.
    const auto modules = guest::module_files(kernel->modules_dir, {"uhid", "hid", "hid-generic"}, why);
    if (!modules)
        return why;

    guest::Initramfs root;
    std::string order;
    for (const std::string& file : *modules) {
        const std::optional<std::string> bytes = guest::module_bytes(file, why);
        if (!bytes)
            return why;
        const std::string name = std::filesystem::path(file).filename().string();
        // Everything from the first dot on is replaced, so "uhid.ko.xz" becomes "uhid.ko";
        // module_bytes has already unpacked the contents to match the new name.
        const std::string plain = name.substr(0, name.find('.')) + ".ko";
        root.add_text("/modules/" + plain, *bytes);
        order += plain + "\n";
    }
    root.add_text("/modules/order", order);
    // Each program comes with the shared libraries it loads, at their host paths; the first
    // failure stops the build with its reason.
    if (!root.add_program("/bin/busybox", "/bin/busybox", why) ||
        !root.add_program("/bin/zevirez", ZEVIREZ_GUEST_TOOL, why) ||
        !root.add_program("/bin/zevirez-sim", ZEVIREZ_GUEST_SIM, why) ||
        !root.add_program("/bin/zevirez-pack", ZEVIREZ_GUEST_PACK, why) ||
        !root.add_host_file("/init", ZEVIREZ_GUEST_INIT, 0755, why))
        return why;
    // The library directories joined with ':' and no leading colon, so two directories a and b
    // give "a:b".
    std::string library_path;
    for (const std::string& d : root.library_directories())
        library_path += (library_path.empty() ? "" : ":") + d;
    // Written as a shell export line; the single quotes keep the joined path a single word.
    root.add_text("/etc/guest.env", "export LD_LIBRARY_PATH='" + library_path + "'\n");
    root.add_text("/data/main.hex", main_firmware().text());
    root.add_text("/data/slave.hex", slave_firmware().text());
    root.add_text("/data/package-main.hex", package_main_firmware().text());
    root.add_text("/data/package-slave.hex", package_slave_firmware().text());
    const std::string initrd = dir.file("initrd.cpio");
    if (!root.write(initrd, why))
        return why;

    guest::BootSettings settings;
    settings.kernel = vmlinux;
    settings.initrd = initrd;
    settings.console_file = dir.file("console.txt");
    settings.time_limit_s = kBootTimeLimitS;
    // Blocks until QEMU ends: at guest power-off, at a kernel panic, or at the time limit.
    const guest::BootResult boot = guest::boot_guest(settings);
    // For a look at the whole run: ZEVIREZ_GUEST_CONSOLE=/some/file.
    if (const char* keep = std::getenv("ZEVIREZ_GUEST_CONSOLE"))
        std::filesystem::copy_file(settings.console_file, keep,
                                   std::filesystem::copy_options::overwrite_existing);
    // Seconds and the console tail are kept even when the boot then fails, so the failure message
    // can show where the guest stopped.
    outcome.seconds = boot.seconds;
    outcome.console_tail = boot.console.substr(boot.console.size() > 3000 ? boot.console.size() - 3000 : 0);
    // Checked before the exit status so that a run stopped by the time limit is reported as such.
    if (boot.timed_out)
        return "the guest did not power off within " + std::to_string(kBootTimeLimitS) + " s";
    if (boot.status != 0)
        return "QEMU ended with status " + std::to_string(boot.status) + ": " + boot.qemu_messages;
    // Only a clean exit gets its console parsed; parse_console sets failure when "done" is
    // missing.
    parse_console(boot.console, outcome);
    return outcome.failure;
}

// Boots at most once per process: the static is initialised on the first call from any test, and
// later calls return the same result.
const GuestOutcome& guest_outcome()
{
    static const GuestOutcome outcome = [] {
        GuestOutcome o;
        // Without QEMU nothing is built and failure stays empty, so the tests skip rather than
        // fail.
        o.skip_reason = guest::qemu_unavailable("qemu-system-x86_64");
        if (!o.skip_reason.empty())
            return o;
        // The kernel, initrd and console file go in dir, a local of this lambda; the tests use
        // only what build_and_boot stored in o.
        TempDir dir;
        o.failure = build_and_boot(dir, o);
        std::printf("guest run: %.1f s\n", o.seconds);
        return o;
    }();
    return outcome;
}

// The scenario, or a failed test with the reason.
const Scenario* scenario(const std::string& name)
{
    // ADD_FAILURE records a non-fatal failure, and the nullptr lets the caller's ASSERT_TRUE stop
    // the test; a whole-run failure is reported by every test that asks.
    const GuestOutcome& o = guest_outcome();
    if (!o.failure.empty()) {
        ADD_FAILURE() << o.failure << "\nconsole ends with:\n" << o.console_tail;
        return nullptr;
    }
    const auto found = o.scenarios.find(name);
    if (found == o.scenarios.end() || !found->second.ended) {
        ADD_FAILURE() << "scenario " << name << " did not run to its end";
        return nullptr;
    }
    return &found->second;
}

// An unbraced if, so GTEST_SKIP returns from the test only when there is a skip reason; calling it
// first also starts the single boot.
#define SKIP_WITHOUT_QEMU()                                                                          \
    if (!guest_outcome().skip_reason.empty())                                                        \
    GTEST_SKIP() << "no QEMU guest: " << guest_outcome().skip_reason

size_t count(const Lines& lines, const std::string& line)
{
    return size_t(std::count(lines.begin(), lines.end(), line));
}

// Lowercase hex without a prefix, for example 255 gives "ff"; callers add "0x" themselves.
std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// First differing offset, for a readable failure.
::testing::AssertionResult same_flash(const Bytes& actual, const Bytes& expected)
{
    // Sizes are compared first, so the loop never reads past the shorter file.
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << "flash file of " << actual.size() << " bytes, expected " << expected.size();
    for (size_t i = 0; i < actual.size(); ++i)
        if (actual[i] != expected[i])
            return ::testing::AssertionFailure() << "flash differs first at 0x" << hex(uint32_t(i)) << ": 0x"
                                                 << hex(actual[i]) << " instead of 0x" << hex(expected[i]);
    return ::testing::AssertionSuccess();
}

// Slave flash: the bytes each block's bank was sent (from the bank's first
// address to the block's end) hold the image; banks without a block are erased.
::testing::AssertionResult slave_flash_holds(const Bytes& actual, const Firmware& firmware)
{
    // The slave flash file must have the main flash's size, kMainFlashBytes.
    if (actual.size() != kMainFlashBytes)
        return ::testing::AssertionFailure() << "flash file of " << actual.size() << " bytes";
    const Bytes image = programmed_flash(firmware);
    // Marks every byte of each bank that holds a block; bytes outside all such banks must still
    // read 0xFF.
    std::vector<bool> in_sent_bank(kMainFlashBytes, false);
    for (const HexBlock& block : firmware.blocks) {
        const FlashBank bank = bank_holding(block.address);
        std::fill_n(in_sent_bank.begin() + bank.start, bank.size, true);
        // Compares from the bank's start up to the block's last byte, so bytes of the bank before
        // the block must match the image too, while bytes after the block's end go unchecked.
        // Example: a block at 0x1000 of 0x80 bytes is checked from its bank's start through
        // 0x107F.
        for (uint32_t a = bank.start; a < block.address + block.bytes.size(); ++a)
            if (actual[a] != image[a])
                return ::testing::AssertionFailure() << "slave flash at 0x" << hex(a) << " holds 0x" << hex(actual[a])
                                                     << " instead of 0x" << hex(image[a]);
    }
    for (size_t a = 0; a < kMainFlashBytes; ++a)
        if (!in_sent_bank[a] && actual[a] != 0xFF)
            return ::testing::AssertionFailure() << "slave flash at 0x" << hex(uint32_t(a)) << " is no longer erased";
    return ::testing::AssertionSuccess();
}

Lines boot_vector_lines(const Firmware& firmware)
{
    // The first 32 bytes as the hex blocks give them, zero where no block covers them; the first
    // line reports the word at offset 20 of this plain image, the second the word at offset 20
    // after programming.
    Bytes plain(32, 0);
    for (const HexBlock& block : firmware.blocks)
        for (size_t i = 0; i < block.bytes.size(); ++i)
            if (block.address + i < 32)
                plain[block.address + i] = block.bytes[i];
    return {"Calculating boot vector checksum, it was " + hex(get_u32(plain.data() + 20)),
            "new checksum " + hex(get_u32(programmed_flash(firmware).data() + 20))};
}

// The lines every connecting command prints, in this order, before its own.
const Lines kConnect = {"Initializing HID", "Connecting HID", "Found 1 devices",
                        "Dev 0 name 'Ulvark VX1'", "Picking device 0", "Connecting device 0",
                        "Successfully opened device", "Report sizes computed at 65 65 0"};

// head is taken by value and returned extended, so kConnect itself is never changed.
Lines with(Lines head, const Lines& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// ---- the scenarios ------------------------------------------------------

TEST(UsbGuest, TheSimulatorIsAUsbHidDeviceOfTheKernel)
{
    SKIP_WITHOUT_QEMU();
    const Scenario* s = scenario("device");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, 0);
    // An exact list, so any extra line of output fails the test.
    EXPECT_EQ(s->out, (Lines{"HID_ID=0003:00001209:00000001", "HID_NAME=Ulvark VX1"}));
    EXPECT_EQ(s->sim_status, 0);
}

TEST(UsbGuest, SimulatorWithoutUhidSaysSoInOneLine)
{
    SKIP_WITHOUT_QEMU();
    const Scenario* s = scenario("nouhid");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, 1);
    EXPECT_EQ(s->out, Lines{});
    EXPECT_EQ(s->err, Lines{"zevirez-sim: /dev/uhid is missing: load the uhid kernel module "
                            "(modprobe uhid) to simulate USB"});
}

// One parameterised scenario: lines must appear in order in standard output, forbidden lines
// nowhere in it, sim entries as line beginnings in order in the simulator log, and err must equal
// standard error as a whole.
struct CommandCase {
    const char* scenario;
    int status;
    Lines lines;     // in this order
    Lines forbidden; // nowhere
    Lines sim;       // beginnings of lines in the simulator's log, in this order
    Lines err = {};  // standard error, whole
};

class UsbGuestCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(UsbGuestCommand, RunsAsExpected)
{
    SKIP_WITHOUT_QEMU();
    const CommandCase& c = GetParam();
    const Scenario* s = scenario(c.scenario);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, c.status);
    EXPECT_TRUE(in_order(s->out, c.lines));
    for (const std::string& line : c.forbidden)
        EXPECT_EQ(count(s->out, line), 0u) << line;
    EXPECT_TRUE(in_order(s->sim, c.sim, true));
    EXPECT_EQ(s->sim_status, 0) << "the simulator did not stop cleanly";
    // Both sides are joined with a newline after each line, so the comparison covers the number of
    // lines as well as their text.
    std::string err;
    for (const std::string& line : s->err)
        err += line + "\n";
    std::string expected;
    for (const std::string& line : c.err)
        expected += line + "\n";
    EXPECT_EQ(timeless(err), expected);
}

// Each case's test name is its scenario name.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, UsbGuestCommand,
    ::testing::Values(
        CommandCase{"reboot", 0, with(kConnect, {"freed", "Allocd", "Exiting"}),
                    {"Data exchange failed", "Error reading"}, {"RB reboot to application"},
                    {"Done: the controller was told to restart in {time}."}},
        CommandCase{"match", 0,
                    {"Found 1 devices", "Dev 0 name 'Ulvark VX1'", "Matched device 0",
                     "Successfully opened device", "Exiting"},
                    {"Data exchange failed", "Picking device 0"}, {"RB reboot to application"},
                    {"Done: the controller was told to restart in {time}."}},
        CommandCase{"nomatch", 1, {"Found 1 devices", "Dev 0 name 'Ulvark VX1'", "Target not found"},
                    {"Connecting device 0", "Exiting"}, {},
                    {"Hint: no device is named 'Nope' or is in its bootloader. 'zevirez --list' "
                     "shows the names."}},
        CommandCase{"silent", 0, with(kConnect, {"Error reading", "Data exchange failed", "Exiting"}),
                    {}, {"RB reboot to application [reply dropped]"},
                    {"Hint: no answer from usb to the reboot request: check the cable and the "
                     "controller's power; a controller that restarted at once may not have "
                     "answered."}},
        CommandCase{"startloader", 0,
                    with(kConnect, {"Found 1 devices", "Dev 0 name UlvarkBootLoader",
                                    "Successfully started loader", "Exiting"}),
                    {"Error starting boot loader"}, {"bootloader start requested"},
                    {"Done: the bootloader runs in {time}. The controller waits in its "
                     "bootloader: 'zevirez reboot usb' starts its firmware."}}),
    [](const ::testing::TestParamInfo<CommandCase>& param_info) { return std::string(param_info.param.scenario); });

TEST(UsbGuest, SilentDeviceCostsTheReadLimitOnly)
{
    SKIP_WITHOUT_QEMU();
    const Scenario* s = scenario("silent");
    ASSERT_TRUE(s);
    // The tool gives up after its read limit, not at once and not never.
    EXPECT_GE(s->seconds, 4.5);
}

TEST(UsbGuest, StartloaderFollowsTheReenumeratedDevice)
{
    SKIP_WITHOUT_QEMU();
    const Scenario* s = scenario("startloader");
    ASSERT_TRUE(s);
    // Two connects: first to the application device, then to the bootloader device after it
    // re-enumerates.
    EXPECT_EQ(count(s->out, "Connecting device 0"), 2u) << "the bootloader device was not opened";
    EXPECT_EQ(s->devices, (Lines{"HID_ID=0003:00001209:00000002", "HID_NAME=UlvarkBootLoader"}));
}

TEST(UsbGuest, ArmupgradeProgramsAndVerifiesTwoBanks)
{
    SKIP_WITHOUT_QEMU();
    const Scenario* s = scenario("armupgrade");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, 0);
    // The main image is written bank 3 first and bank 0 last, with the boot vector lines computed
    // from the same firmware coming between them.
    EXPECT_TRUE(in_order(s->out, with({"Successfully started loader", "Erasing bank 3",
                                       "Success at writing to memory", "Flash verified OK",
                                       "Erasing bank 0"},
                                      with(boot_vector_lines(main_firmware()),
                                           {"Success at writing to memory", "Flash verified OK", "Exiting"}))));
    // The count pins the verifications to exactly two.
    EXPECT_EQ(count(s->out, "Flash verified OK"), 2u);
    ASSERT_TRUE(s->files.count("main-flash"));
    EXPECT_TRUE(same_flash(s->files.at("main-flash"), programmed_flash(main_firmware())));
}

// The flash armupgrade left, dumped as Intel HEX and compared with the dump.
TEST(UsbGuest, ArmdumpThenVerifyFindsItIdentical)
{
    SKIP_WITHOUT_QEMU();
    const Scenario* dump = scenario("armdump");
    ASSERT_TRUE(dump);
    EXPECT_EQ(dump->status, 0);
    EXPECT_EQ(count(dump->out, "Confirmed bank 27 at 7d000 length 1000"), 1u);
    const Scenario* verify = scenario("verify");
    ASSERT_TRUE(verify);
    EXPECT_EQ(verify->status, 0);
    EXPECT_EQ(count(verify->out, "Bank 27 at 7d000 length 1000: identical"), 1u);
    ASSERT_FALSE(verify->out.empty());
    EXPECT_EQ(verify->out.back(), "Identical");
    // The timings are only printed, never asserted.
    std::printf("armdump %.2f s, verify %.2f s in the guest\n", dump->seconds, verify->seconds);
}

TEST(UsbGuest, SpiupgradeProgramsTheSlaveFlash)
{
    SKIP_WITHOUT_QEMU();
    const Scenario* s = scenario("spiupgrade");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, 0);
    EXPECT_TRUE(in_order(s->out, with({"Successfully started loader", "Erasing bank 1", "Flash burned OK",
                                       "Erasing bank 0"},
                                      with(boot_vector_lines(slave_firmware()),
                                           {"Flash burned OK", "spiup exited successfully", "Exiting"}))));
    // slave_flash_holds checks the sent banks against the image and every other byte for 0xFF.
    ASSERT_TRUE(s->files.count("slave-flash"));
    EXPECT_TRUE(slave_flash_holds(s->files.at("slave-flash"), slave_firmware()));
}

TEST(UsbGuest, UpgradeAppliesMainAndSlaveSections)
{
    SKIP_WITHOUT_QEMU();
    const Scenario* pack = scenario("pack");
    ASSERT_TRUE(pack);
    // ASSERT, so a failed pack stops the test before upgrade checks that would fail only as a
    // consequence.
    ASSERT_EQ(pack->status, 0) << "zevirez-pack failed in the guest";
    const Scenario* s = scenario("upgrade");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, 0);
    EXPECT_TRUE(in_order(s->out, {"Successfully started loader", "Applying main processor firmware package",
                                  "Erasing bank 5", "Flash verified OK", "Erasing bank 0", "Flash verified OK",
                                  "Applying slave processor firmware package", "Erasing bank 2",
                                  "Flash burned OK", "Erasing bank 0", "Flash burned OK",
                                  "spiup exited successfully", "Exiting"}));
    ASSERT_TRUE(s->files.count("main-flash"));
    ASSERT_TRUE(s->files.count("slave-flash"));
    EXPECT_TRUE(same_flash(s->files.at("main-flash"), programmed_flash(package_main_firmware())));
    EXPECT_TRUE(slave_flash_holds(s->files.at("slave-flash"), package_slave_firmware()));
}

// Two simulators at their own locations, the other one in its bootloader: the
// named controller is programmed and the other's flash stays erased; without
// a name the tool refuses and lists both.
TEST(UsbGuest, SeveralControllersOnlyTheNamedOneIsProgrammed)
{
    SKIP_WITHOUT_QEMU();
    const Scenario* refused = scenario("several-refused");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 1);
    EXPECT_EQ(refused->out,
              (Lines{"Initializing HID", "Connecting HID", "Found 2 devices", "Dev 0 name 'Ulvark Car 7'",
                     "Dev 1 name 'UlvarkBootLoader'",
                     "Found 2 controllers; name one with usb:<product name>",
                     "  0 'Ulvark Car 7' at bench-1", "  1 'UlvarkBootLoader' at bench-2"}));

    const Scenario* s = scenario("several");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, 0);
    EXPECT_TRUE(in_order(s->out, {"Dev 0 name 'Ulvark Car 7'", "Matched device 0", "Found 2 devices",
                                  "Connecting device 1", "Successfully started loader", "Flash verified OK",
                                  "Exiting"}));
    // Exactly one line on standard error, the closing one.
    ASSERT_EQ(s->err.size(), 1u);
    // The closing line names the controller as the shell takes it back.
    EXPECT_EQ(timeless(s->err[0] + "\n"),
              filled_in(closing_line("main processor: 2 banks written and verified (8192 bytes)"),
                        "", "\"usb:Ulvark Car 7\""));
    ASSERT_TRUE(s->files.count("car7-main-flash"));
    ASSERT_TRUE(s->files.count("car9-main-flash"));
    EXPECT_TRUE(same_flash(s->files.at("car7-main-flash"), programmed_flash(main_firmware())));
    // The controller that was not named must still be fully erased.
    EXPECT_TRUE(same_flash(s->files.at("car9-main-flash"), Bytes(kMainFlashBytes, 0xFF)));
}

} // namespace
