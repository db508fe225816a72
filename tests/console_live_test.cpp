// Console lines reach a pipe while the tool waits, and in order with standard
// error: the tool runs with both on one pipe, read as it goes.
#include <gtest/gtest.h>
#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "hexgen.h"
#include "hints.h"
#include "process.h"
#include "sim_fixture.h"

using namespace testing_support;

namespace {

// In a forked child: becomes the tool with these arguments.
[[noreturn]] void exec_tool(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {tool_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (const std::string& a : argv)
        raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
}

// The tool with standard output and error on one pipe.
class LiveTool {
public:
    explicit LiveTool(const std::vector<std::string>& args)
    {
        int ends[2];
        if (pipe(ends) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(ends[1], 1);
            dup2(ends[1], 2);
            close(ends[0]);
            exec_tool(args);
        }
        close(ends[1]);
        fd_ = ends[0];
    }
    ~LiveTool()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0)
            close(fd_);
    }
    // Everything written so far, waiting at most `ms` for the first bytes
    // and taking what follows without delay.
    std::string read_for(int ms)
    {
        std::string text;
        pollfd p{fd_, POLLIN, 0};
        char buffer[4096];
        while (poll(&p, 1, text.empty() ? ms : 50) > 0) {
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, size_t(n));
        }
        return text;
    }

    // What is there within `ms`, without waiting for more.
    std::string read_available(int ms)
    {
        pollfd p{fd_, POLLIN, 0};
        char buffer[4096];
        if (poll(&p, 1, ms) <= 0)
            return "";
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, size_t(n)) : "";
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

// The controller stops answering in the middle of a bank: while the tool
// waits for the reply, the line of the request it waits for is out already.
TEST(ConsoleLive, LinesAreOutWhileTheToolWaits)
{
    if (tool_is_windows())
        GTEST_SKIP() << "reads the tool's pipe as it goes";
    SimController sim(true);
    // The bootloader start and two chunks are answered, the third is not.
    sim.server.set_script([](const std::vector<uint8_t>&,
                             const std::optional<std::vector<uint8_t>>& reply, int index) {
        std::vector<sim::Outgoing> out;
        if (reply && index < 3)
            out.push_back({*reply});
        return out;
    });
    TempDir dir;
    write_intel_hex(dir.file("fw.hex"), {{0x3000, std::vector<uint8_t>(0x1000, 0x5A)}});
    LiveTool tool({"armupgrade", sim.address, dir.file("fw.hex")});
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sim.server.requests().size() < 4 && std::chrono::steady_clock::now() < deadline)
        seen += tool.read_for(20);
    ASSERT_GE(sim.server.requests().size(), 4u);
    // While the third chunk goes out again and again, unanswered.
    seen += tool.read_for(500);
    std::vector<std::string> lines = split_lines(seen);
    // The resends' hints on standard error come after it.
    std::erase_if(lines, [](const std::string& line) { return line.starts_with("no valid answer"); });
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("CRC is ", 0), 0u) << seen;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Returncode is 1"), 2) << seen;
}

// A controller that answers quickly, but not at once: no wait is long enough
// to write the held lines out, so only their age does, and the lines of a
// run go out while it runs, not all at its end.
TEST(ConsoleLive, LinesOfAQuickRunGoOutAsItRuns)
{
    if (tool_is_windows())
        GTEST_SKIP() << "reads the tool's pipe as it goes";
    SimController sim(true);
    sim.server.set_script([](const std::vector<uint8_t>&,
                             const std::optional<std::vector<uint8_t>>& reply, int) {
        std::vector<sim::Outgoing> out;
        if (reply)
            out.push_back({*reply, false, 2});
        return out;
    });
    TempDir dir;
    // Banks 0-7: the start and 8 x (4 writes, a burn, 4 reads) = 73 requests.
    write_intel_hex(dir.file("fw.hex"), {{0x0000, std::vector<uint8_t>(0x8000, 0x5A)}});
    LiveTool tool({"armupgrade", sim.address, dir.file("fw.hex")});
    std::string seen;
    size_t requests_when_seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        seen += tool.read_available(5);
        const std::vector<std::string> lines = split_lines(seen);
        if (std::count(lines.begin(), lines.end(), "Returncode is 1") >= 20) {
            requests_when_seen = sim.server.requests().size();
            break;
        }
    }
    ASSERT_GT(requests_when_seen, 0u) << seen;
    EXPECT_LT(requests_when_seen, 60u) << seen;
}

// Firmware that comes down a pipe, part of it for now: the lines of that
// part are out while the tool waits for the rest. (From a regular file, a
// load's lines go out together.)
TEST(ConsoleLive, LinesOfAPipedFirmwareAreOutWhileTheToolWaitsForMore)
{
    if (tool_is_windows())
        GTEST_SKIP() << "reads the tool's pipe as it goes";
    SimController sim(true);
    TempDir dir;
    const std::string fifo = dir.file("fw.hex");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Held open for writing before the tool opens it, so that the tool's first
    // read waits for the text instead of finding no writer (Linux opens a FIFO
    // for reading and writing without waiting).
    const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    LiveTool tool({"armupgrade", sim.address, fifo});
    const std::string first = ":020000021000EC\n" + hex_line(0, 0, std::vector<uint8_t>(16, 7)) +
                              "\n:020000022000DC\n";
    ASSERT_EQ(write(writer, first.data(), first.size()), ssize_t(first.size()));
    std::string seen;
    for (int i = 0; i < 40 && seen.find("Setting offset to 20000") == std::string::npos; ++i)
        seen += tool.read_for(50);
    EXPECT_NE(seen.find("Setting offset to 10000\nSetting offset to 20000\n"), std::string::npos)
        << seen;
    // The rest, and the run goes on to its end.
    const std::string rest = hex_line(0, 0, std::vector<uint8_t>(16, 9)) + "\n:00000001FF\n";
    ASSERT_EQ(write(writer, rest.data(), rest.size()), ssize_t(rest.size()));
    close(writer);
    for (int i = 0; i < 100 && seen.find("Done: ") == std::string::npos; ++i)
        seen += tool.read_for(100);
    EXPECT_NE(seen.find("Flash verified OK\nErasing bank 9\n"), std::string::npos) << seen;
    // Standard output's last line, then the closing line on standard error.
    EXPECT_NE(seen.find("Exiting\nDone: main processor: 2 banks written and verified"),
              std::string::npos)
        << seen;
}

// What goes to standard error follows the lines printed before it.
TEST(ConsoleLive, StandardErrorComesAfterEarlierLines)
{
    if (tool_is_windows())
        GTEST_SKIP() << "reads the tool's pipe as it goes";
    SimController sim(true);
    // The first block's reply comes a byte short: the dump stops at once.
    sim.server.set_script([](const std::vector<uint8_t>& request,
                             const std::optional<std::vector<uint8_t>>& reply, int) {
        std::vector<sim::Outgoing> out;
        if (reply) {
            out.push_back({*reply});
            if (request.size() > 12 && std::memcmp(request.data() + 8, "EPRD", 4) == 0)
                out.back().bytes.pop_back();
        }
        return out;
    });
    TempDir dir;
    LiveTool tool({"epcsdump", sim.address, dir.file("dump.bin")});
    std::string seen;
    for (int i = 0; i < 100 && seen.find("Hint: the controller waits") == std::string::npos; ++i)
        seen += tool.read_for(100);
    const std::vector<std::string> lines = split_lines(seen);
    const auto hint = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("Hint: the controller waits in its bootloader", 0) == 0;
    });
    ASSERT_NE(hint, lines.end()) << seen;
    ASSERT_NE(hint, lines.begin()) << seen;
    EXPECT_EQ(*(hint - 1), "Error reading epcs data") << seen;
    EXPECT_EQ(lines.end() - hint, 1) << seen;
}

// The tool with standard output on a pseudo-terminal of `columns` that
// passes bytes as they are written (no line-end translation) and standard
// error discarded; `plain` sets ZEVIREZ_PLAIN. What the terminal received.
// With `teed`, as `zevirez ... | tee log` typed at a terminal: standard error
// on the terminal, standard output into a pipe; what the pipe received.
std::string run_on_terminal(const std::vector<std::string>& args, bool plain, int columns = 80,
                            bool teed = false)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return "(no pseudo-terminal)";
    int pipe_ends[2] = {-1, -1};
    if (teed && pipe(pipe_ends) != 0)
        return "(no pipe)";
    const std::string slave_path = ptsname(master);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int slave = open(slave_path.c_str(), O_RDWR);
        termios mode{};
        tcgetattr(slave, &mode);
        cfmakeraw(&mode);
        tcsetattr(slave, TCSANOW, &mode);
        winsize size{};
        size.ws_row = 24;
        size.ws_col = (unsigned short)columns;
        ioctl(slave, TIOCSWINSZ, &size);
        if (teed) {
            dup2(pipe_ends[1], 1);
            dup2(slave, 2);
            close(pipe_ends[0]);
            close(pipe_ends[1]);
        } else {
            dup2(slave, 1);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
        }
        close(master);
        setenv("TERM", "xterm", 1);
        if (plain)
            setenv("ZEVIREZ_PLAIN", "1", 1);
        else
            unsetenv("ZEVIREZ_PLAIN");
        exec_tool(args);
    }
    std::string text;
    char buffer[4096];
    // Read to the end: once the tool has ended, reading the master fails
    // (the pipe gives its end). Standard error on the terminal is left there:
    // the pseudo-terminal holds far more than the few hints.
    const int from = teed ? pipe_ends[0] : master;
    if (teed)
        close(pipe_ends[1]);
    for (;;) {
        const ssize_t n = read(from, buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, size_t(n));
    }
    waitpid(pid, nullptr, 0);
    if (teed)
        close(pipe_ends[0]);
    close(master);
    return text;
}

// What a terminal shows of each line: the text after its last carriage
// return, without the blanks that cleared a longer line drawn before.
std::vector<std::string> shown_lines(const std::string& text)
{
    std::vector<std::string> shown;
    for (std::string line : split_lines(text)) {
        if (const size_t cr = line.rfind('\r'); cr != std::string::npos) {
            line.erase(0, cr + 1);
            line.erase(line.find_last_not_of(' ') + 1);
        }
        shown.push_back(line);
    }
    return shown;
}

// A run on a terminal: runs of detail lines are drawn over one another on
// one line that names the step, with the command's percentage by bytes and
// its times, within the terminal's width; every other line is there as
// printed, in order, and a retry is shown while it waits. Piped (standard
// error on a terminal or not), and on a terminal with ZEVIREZ_PLAIN, the same
// run gives the plain lines, byte for byte alike; standard error, a log, has
// the retry and the closing line.
TEST(ConsoleTerminal, ProgressLinesCollapseOnlyOnATerminal)
{
    const auto run_once = [](const std::function<std::string(const std::string& address,
                                                             const std::string& image)>& run) {
        SimController sim(true);
        // One reply is lost: the request goes out a second time after its wait.
        sim.server.set_script([](const std::vector<uint8_t>&,
                                 const std::optional<std::vector<uint8_t>>& reply, int index) {
            std::vector<sim::Outgoing> out;
            if (reply && index != 9)
                out.push_back({*reply});
            return out;
        });
        TempDir dir;
        write_file(dir.file("fpga.rpd"), std::vector<uint8_t>(70000, 0x5A));
        return run(sim.address, dir.file("fpga.rpd"));
    };
    std::string errors, target;
    const std::string piped = run_once([&](const std::string& address, const std::string& image) {
        const RunResult r = run_tool({"fpgaflash", address, image});
        errors = r.err;
        target = address;
        return r.out;
    });
    const std::string plain = run_once([](const std::string& address, const std::string& image) {
        return run_on_terminal({"fpgaflash", address, image}, true);
    });
    constexpr int kColumns = 60;
    const std::string terminal = run_once([](const std::string& address, const std::string& image) {
        return run_on_terminal({"fpgaflash", address, image}, false, kColumns);
    });
    const std::string teed = run_once([](const std::string& address, const std::string& image) {
        return run_on_terminal({"fpgaflash", address, image}, false, 80, true);
    });

    EXPECT_EQ(plain, piped);
    EXPECT_EQ(teed, piped);
    EXPECT_EQ(piped.find('\r'), std::string::npos);
    const std::vector<std::string> lines = split_lines(piped);
    ASSERT_GT(lines.size(), 40u) << piped;
    EXPECT_EQ(lines.back(), "Exiting");
    EXPECT_EQ(timeless(errors),
              filled_in("no valid answer from {target} while writing at 000000, attempt 2 of 5\n" +
                            closing_line("70000 bytes written into the configuration flash and verified",
                                         true, 1),
                        "", target));

    const std::vector<std::string> shown = shown_lines(terminal);
    EXPECT_LT(shown.size() * 3, lines.size()) << terminal;
    // Eight of the 96 chunks of 1,024 bytes (three slices of 32 KiB) went
    // through before the reply that is lost, and the work is twice that: the
    // written slices are read back.
    EXPECT_NE(terminal.find("no answer, attempt 2 of 5  [4.1%, "), std::string::npos) << terminal;
    // Nothing drawn is wider than the terminal less the column the cursor needs.
    for (const std::string& line : split_lines(terminal)) {
        size_t from = 0;
        for (size_t cr = line.find('\r'); from < line.size(); cr = line.find('\r', from)) {
            const size_t end = cr == std::string::npos ? line.size() : cr;
            EXPECT_LT(end - from, size_t(kColumns)) << line.substr(from, end - from);
            from = end + 1;
        }
    }
    // Walk the plain lines along what the terminal shows.
    const auto collapsed = [](const std::string& line) {
        const size_t status = line.rfind("  [");
        return status != std::string::npos && line.find(" elapsed", status) != std::string::npos
                   ? status
                   : std::string::npos;
    };
    // The caller's step, or the detail line itself before a step is named.
    const auto step = [](const std::string& text) {
        for (const std::string at : {"erasing sector at 0", "writing at 0"})
            if (text.rfind(at, 0) == 0 && text.size() == at.size() + 5)
                return std::all_of(text.begin() + long(at.size()), text.end(),
                                   [](char c) { return std::isxdigit((unsigned char)c) != 0; });
        return text == "starting the bootloader" || text == "reading back";
    };
    size_t at = 0;
    std::string last_shown;
    for (size_t i = 0; i < shown.size(); ++i) {
        const std::string& line = shown[i];
        const size_t status = collapsed(line);
        if (status == std::string::npos) {
            ASSERT_LT(at, lines.size()) << line;
            EXPECT_EQ(line, lines[at]) << terminal;
            ++at;
            continue;
        }
        // A collapsed run reaches up to the next line shown as printed.
        size_t end = lines.size();
        if (i + 1 < shown.size()) {
            ASSERT_EQ(collapsed(shown[i + 1]), std::string::npos) << terminal;
            end = size_t(std::find(lines.begin() + long(at), lines.end(), shown[i + 1]) -
                         lines.begin());
        }
        ASSERT_GT(end, at) << line;
        const std::string text = line.substr(0, status);
        EXPECT_TRUE(step(text) || text == lines[end - 1]) << terminal;
        at = end;
        last_shown = line;
    }
    EXPECT_EQ(at, lines.size()) << terminal;
    EXPECT_EQ(last_shown.rfind("reading back  [100.0%, ", 0), 0u) << terminal;
}

} // namespace
