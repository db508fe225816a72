// The zevirez-sim program as a user runs it: its command line, its log, its
// state directory, and the tool getting through its injected faults.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "expected_flash.h"
#include "hexgen.h"
#include "process.h"
#include "sim_process.h"
#include "test_bytes.h"

using namespace testing_support;

namespace {

using testing_support::random_bytes;

using Bytes = std::vector<uint8_t>;

// Copies the characters of `s` as bytes with no terminating zero; datagrams and expected replies
// are built from text this way.
Bytes bytes(const std::string& s) { return {s.begin(), s.end()}; }

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The lines a run of the simulator printed between its start and its end.
std::vector<std::string> request_lines(const std::string& out)
{
    // Drops every line carrying the program's own "zevirez-sim: " prefix (the banner, fault
    // summary and stop notice), so what is left is the per-request lines in the order they were
    // printed.
    std::vector<std::string> lines;
    for (const std::string& line : split_lines(out))
        if (!line.starts_with("zevirez-sim: "))
            lines.push_back(line);
    return lines;
}

// A UDP socket talking to the simulator directly, as a controller's client would.
class Peer {
public:
    // The socket is never bound: the kernel gives it a local port at the first sendto, and the
    // simulator's replies come back to that port.
    explicit Peer(const std::string& address) : fd_(socket(AF_INET, SOCK_DGRAM, 0))
    {
        to_.sin_family = AF_INET;
        // Fixed port 16161, the same number the help test expects the program to print.
        to_.sin_port = htons(16161);
        inet_pton(AF_INET, address.c_str(), &to_.sin_addr);
    }
    ~Peer() { close(fd_); }
    void send(const Bytes& datagram)
    {
        sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to_),
               sizeof to_);
    }
    // Up to `count` datagrams, each within `ms` of the one before.
    std::vector<Bytes> receive(size_t count, int ms)
    {
        std::vector<Bytes> got;
        pollfd fd{fd_, POLLIN, 0};
        // The wait of `ms` starts again for each datagram, so the loop ends when `count` datagrams
        // have arrived or when a gap exceeds `ms`; the whole call can take up to count × ms.
        while (got.size() < count && poll(&fd, 1, ms) == 1) {
            // 64 KiB holds any UDP datagram. The buffer is then cut to the received length, and a
            // failed recv leaves an empty entry rather than a negative size.
            Bytes buffer(65536);
            ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
            buffer.resize(size_t(std::max<ssize_t>(n, 0)));
            got.push_back(buffer);
        }
        return got;
    }

private:
    int fd_;
    sockaddr_in to_{};
};

// Magic "ECUCOMMS" followed by "RB" and "REBOOT", 16 bytes in all; the log shows it as "RB reboot
// to application".
const Bytes kReboot = bytes("ECUCOMMSRBREBOOT");

TEST(SimProgram, HelpNamesEveryOption)
{
    // Help must exit with 0, write nothing to stderr, and name every option, the address argument
    // and the port.
    RunResult r = run_process({sim_path(), "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char* option :
         {"--bootloader", "--quiet", "--state DIR", "--drop P", "--duplicate P", "--reorder P",
          "--corrupt P", "--delay MS", "--seed N", "--flip ADDRESS", "--help", "[ADDRESS]", "16161"})
        EXPECT_TRUE(contains(r.out, option)) << option;
}

TEST(SimProgram, BadCommandLinesEndWithStatus2)
{
    struct Case {
        std::vector<std::string> args;
        std::string said; // part of the one-line reason
    };
    // Limits the cases pin down: probabilities lie from 0 to 1 with nan refused, the delay is at
    // most 60000 ms, the seed must fit 64 bits (2^64 is refused), a flip address is below
    // 0x200000, and only one dotted IPv4 address is accepted.
    const Case cases[] = {
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--drop"}, "--drop needs a probability from 0 to 1"},
        {{"--drop", "1.5"}, "not '1.5'"},
        {{"--duplicate=-0.1"}, "not '-0.1'"},
        {{"--corrupt", "nan"}, "not 'nan'"},
        {{"--reorder", "half"}, "not 'half'"},
        {{"--delay", "-5"}, "--delay needs milliseconds"},
        {{"--delay", "60001"}, "not '60001'"},
        {{"--seed", "12x"}, "--seed needs a whole number"},
        {{"--seed", "18446744073709551616"}, "not '18446744073709551616'"},
        {{"--state="}, "--state needs a directory"},
        {{"--flip", "0x200000"}, "not '0x200000'"},
        {{"--flip", "-1"}, "--flip needs a flash address"},
        {{"127.0.0.300"}, "'127.0.0.300' is not an IPv4 address"},
        {{"localhost"}, "'localhost' is not an IPv4 address"},
        {{"127.0.0.2", "127.0.0.3"}, "one address only"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{sim_path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run_process(argv);
        // Each failure is labelled by its first argument; status 2 comes with empty stdout and the
        // reason on stderr.
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_TRUE(contains(r.err, c.said)) << c.args[0] << ": " << r.err;
    }
}

// Every request gets one line, also the ones it ignores or refuses.
TEST(SimProgram, OneLinePerRequest)
{
    // A 24-byte MW request: the magic, "MW", zero padding and byte 18 set to 4, with a checksum
    // the simulator rejects.
    Bytes mw_with_bad_checksum = bytes("ECUCOMMSMW");
    mw_with_bad_checksum.resize(24, 0);
    mw_with_bad_checksum[18] = 4;
    struct Step {
        Bytes datagram;
        std::string line; // its beginning
    };
    // The order matters: the same MW datagram is sent once before the bootloader start and once
    // after it, so it is logged first as ignored and then as rejected.
    const std::vector<Step> steps = {
        {kReboot, "RB reboot to application"},
        {mw_with_bad_checksum, "MW ignored: not in the bootloader"},
        {bytes("hello"), "ignored a datagram of 5 bytes without the magic"},
        {bytes("ECUCOMMSRB"), "ignored a request of 10 bytes"},
        {bytes("ECUCOMMSU!STARTBOOTLOADER"), "bootloader start confirmed"},
        {mw_with_bad_checksum, "MW rejected: checksum"},
        {bytes("ECUCOMMSQQ12345678"), "ignored an unknown request"},
        {kReboot, "RB reboot to application"},
    };
    // The quiet run must still stop cleanly and print its stop notice, but no request lines.
    for (bool quiet : {false, true}) {
        SimProcess sim(quiet ? std::vector<std::string>{"--quiet"} : std::vector<std::string>{});
        Peer peer(sim.address());
        for (const Step& step : steps)
            peer.send(step.datagram);
        // Replies come in order: the last one means every request was handled.
        ASSERT_EQ(peer.receive(3, 5000).size(), 3u);
        // Ends the simulator and collects its status and output; the default signal here yields
        // the "stopped by SIGTERM" line.
        RunResult end = sim.stop();
        EXPECT_EQ(end.status, 0);
        EXPECT_TRUE(contains(end.out, "zevirez-sim: stopped by SIGTERM"));
        std::vector<std::string> lines = request_lines(end.out);
        if (quiet) {
            EXPECT_TRUE(lines.empty()) << end.out;
            continue;
        }
        // ASSERT rather than EXPECT, because the loop below indexes one line per step.
        ASSERT_EQ(lines.size(), steps.size()) << end.out;
        for (size_t i = 0; i < steps.size(); ++i)
            EXPECT_TRUE(lines[i].starts_with(steps[i].line)) << lines[i];
    }
}

TEST(SimProgram, FaultsShowInTheReplyAndTheLog)
{
    // A duplicate probability of 1 sends every reply twice, and the fixed seed makes the run
    // repeatable.
    SimProcess sim({"--duplicate", "1", "--seed", "1"});
    Peer peer(sim.address());
    peer.send(kReboot);
    // Asking for three replies shows that exactly two came: the wait for the third times out after
    // 500 ms.
    std::vector<Bytes> replies = peer.receive(3, 500);
    EXPECT_EQ(replies, (std::vector<Bytes>{bytes("ECUREPLYRBREBOOT"), bytes("ECUREPLYRBREBOOT")}));
    RunResult end = sim.stop();
    EXPECT_TRUE(contains(end.out, "zevirez-sim: faults: drop 0, duplicate 1, reorder 0, corrupt 0, "
                                  "delay up to 0 ms, seed 1"));
    EXPECT_EQ(request_lines(end.out),
              std::vector<std::string>{"RB reboot to application [reply sent twice]"});
}

// A file in the state subdirectory, e.g. "epcs-flash.bin" gives dir.file("state/") +
// "epcs-flash.bin".
std::string state_file(const TempDir& dir, const char* name) { return dir.file("state/") + name; }

// What the simulator acknowledged is in its files even when it is killed, and
// the next run serves it.
TEST(SimProgram, StateSurvivesAKillAndARestart)
{
    TempDir dir;
    // 70000 bytes round up to three 32 KiB slices (98304 bytes). The expected flash is therefore
    // the reversed image, zeros up to 98304, and 0xFF from there on, including the rest of the
    // second erased sector.
    const Bytes image = random_bytes(70000, 7);
    write_file(dir.file("image.rpd"), image);
    const Bytes flashed = epcs_after_flashing(image, Bytes(kEpcsBytes, 0xFF));
    {
        SimProcess sim({"--state", dir.file("state")});
        ASSERT_EQ(run_tool({"fpgaflash", sim.address(), dir.file("image.rpd")}).status, 0);
        // SIGKILL leaves no time to write anything at exit, so the checks below show the files
        // were already written when the writes were acknowledged; the run result reports the
        // signal as -SIGKILL.
        EXPECT_EQ(sim.stop(SIGKILL).status, -SIGKILL);
    }
    EXPECT_TRUE(read_file(state_file(dir, "epcs-flash.bin")) == flashed);
    // Neither the main nor the slave flash was programmed, so both files hold erased 0xFF bytes of
    // the main flash size.
    for (const char* name : {"main-flash.bin", "slave-flash.bin"})
        EXPECT_TRUE(read_file(state_file(dir, name)) == Bytes(kMainFlashBytes, 0xFF)) << name;

    SimProcess sim({"--state", dir.file("state")});
    // While the first simulator holds the state directory, a second one on the same directory must
    // exit with status 1.
    RunResult second = run_process({sim_path(), "--state", dir.file("state"), "127.0.0.1"});
    EXPECT_EQ(second.status, 1);
    EXPECT_TRUE(contains(second.err, "is in use by another simulator")) << second.err;

    ASSERT_EQ(run_tool({"epcsdump", sim.address(), dir.file("dump.bin")}).status, 0);
    const Bytes dump = read_file(dir.file("dump.bin"));
    ASSERT_EQ(dump.size(), kEpcsBytes);
    // The dump matches the image itself, while the state file holds it bit-reversed, so the dump
    // hands the bits back in the image's order.
    EXPECT_TRUE(Bytes(dump.begin(), dump.begin() + long(image.size())) == image);
    RunResult end = sim.stop(SIGTERM);
    EXPECT_EQ(end.status, 0);
    // A clean SIGTERM exit leaves the state file as the killed run wrote it.
    EXPECT_TRUE(read_file(state_file(dir, "epcs-flash.bin")) == flashed);
}

TEST(SimProgram, StateThatIsNotAFlashIsRefused)
{
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> prepare;
        std::string said;
    };
    // Each case gets a fresh TempDir. The simulator must exit with status 1 and never print
    // "serving on"; 516096 is kMainFlashBytes (0x7E000).
    const Case cases[] = {
        {"short main flash",
         [](const TempDir& d) {
             std::filesystem::create_directory(d.file("state"));
             write_file(state_file(d, "main-flash.bin"), Bytes(10, 0x11));
         },
         "main-flash.bin is not a main flash image: it must be a file of exactly 516096 bytes"},
        {"long configuration flash",
         [](const TempDir& d) {
             std::filesystem::create_directory(d.file("state"));
             write_file(state_file(d, "epcs-flash.bin"), Bytes(kEpcsBytes + 1, 0x11));
         },
         "epcs-flash.bin is not a configuration flash image"},
        {"directory as slave flash",
         [](const TempDir& d) {
             // create_directories makes both "state" and a directory named slave-flash.bin inside
             // it.
             std::filesystem::create_directories(state_file(d, "slave-flash.bin"));
         },
         "slave-flash.bin"},
        {"file as state directory", [](const TempDir& d) { write_file(d.file("state"), "x"); },
         "is not a directory"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        c.prepare(dir);
        RunResult r = run_process({sim_path(), "--state", dir.file("state"), "127.0.0.1"});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_TRUE(contains(r.err, c.said)) << c.name << ": " << r.err;
        EXPECT_FALSE(contains(r.out, "serving on")) << c.name;
    }
    // A refused file stays as it was.
    TempDir dir;
    std::filesystem::create_directory(dir.file("state"));
    write_file(state_file(dir, "main-flash.bin"), Bytes(10, 0x11));
    run_process({sim_path(), "--state", dir.file("state"), "127.0.0.1"});
    // The 10-byte file is neither resized nor overwritten by the refused run.
    EXPECT_TRUE(read_file(state_file(dir, "main-flash.bin")) == Bytes(10, 0x11));
}

// The tool against a lossy, duplicating, reordering link: when it says it
// succeeded, the flash holds exactly what was meant, and nothing else changed.
TEST(SimProgram, BadLinkLeavesTheIntendedImages)
{
    TempDir dir;
    // Two small banks and one slice keep the time-outs few.
    const std::string hex =
        make_intel_hex({{0x0000, random_bytes(0x300, 1)}, {0x79000, random_bytes(0x240, 2)}});
    write_file(dir.file("main.hex"), hex);
    // The pack tool bundles main.hex as its "micr=" entry in fw.zrp.
    RunResult packed =
        run_process({pack_path(), dir.file("fw.zrp"), "micr=" + dir.file("main.hex")});
    ASSERT_EQ(packed.status, 0) << packed.err;
    const Bytes image = random_bytes(20000, 3);
    write_file(dir.file("fpga.rpd"), image);

    SimProcess sim({"--state", dir.file("state"), "--drop", "0.2", "--duplicate", "0.1",
                    "--reorder", "0.1", "--seed", "1"});
    // Both tool runs go to the same simulator, and it is stopped only after both, so its log
    // covers both.
    RunResult upgrade = run_tool({"upgrade", sim.address(), dir.file("fw.zrp")});
    RunResult flash = run_tool({"fpgaflash", sim.address(), dir.file("fpga.rpd")});
    RunResult end = sim.stop();
    // A seed with which the tool gets through (a run is repeatable); the faults did happen.
    ASSERT_EQ(upgrade.status, 0) << upgrade.out;
    ASSERT_EQ(flash.status, 0) << flash.out;
    // Each kind of fault must appear in the log at least once, which shows the link really was
    // faulty.
    for (const char* fault : {"reply dropped", "reply sent twice", "reply held back"})
        EXPECT_TRUE(contains(end.out, fault)) << fault;

    // Only banks 0 and 0x79000 are rewritten, bank 0 with its checksum; the rest of the main flash
    // stays erased, and the slave flash is never touched.
    EXPECT_TRUE(read_file(state_file(dir, "main-flash.bin")) ==
                flash_after_programming(hex, Bytes(kMainFlashBytes, 0xFF)));
    EXPECT_TRUE(read_file(state_file(dir, "epcs-flash.bin")) ==
                epcs_after_flashing(image, Bytes(kEpcsBytes, 0xFF)));
    EXPECT_TRUE(read_file(state_file(dir, "slave-flash.bin")) == Bytes(kMainFlashBytes, 0xFF));
}

} // namespace
