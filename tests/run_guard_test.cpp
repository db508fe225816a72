// A run against its surroundings, through the real executable: a reader
// that leaves, closed standard descriptors, an interruption, a second tool.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/process_start.h"
#include "expected_flash.h"
#include "hexgen.h"
#include "lines.h"
#include "package_builder.h"
#include "process.h"
#include "sim_fixture.h"
#include "test_bytes.h"

using namespace testing_support;

namespace {

namespace fs = std::filesystem;

size_t count_requests(const SimController& sim, const char* letters)
{
    const std::string want(letters);
    size_t n = 0;
    for (const Bytes& request : sim.server.requests())
        if (request.size() >= 8 + want.size() &&
            std::equal(want.begin(), want.end(), request.begin() + 8))
            ++n;
    return n;
}

// The tool run by bash with `shell` around it ("$@" is the tool's command line).
RunResult run_in_shell(const std::string& shell, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"/bin/bash", "-c", shell, "bash", tool_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

// Programming whose progress goes to a reader that leaves after the first
// line: the job goes on to the end, and its status is the job's.
TEST(RunGuard, ReaderThatLeavesEarly)
{
    if (tool_is_windows())
        GTEST_SKIP() << "POSIX pipes and shells";
    const Bytes image = random_bytes(200000, 3);
    const std::vector<HexBlock> firmware = {{0x8000, random_bytes(70000, 4)}};
    TempDir dir;
    write_file(dir.file("x.rpd"), image);
    write_intel_hex(dir.file("fw.hex"), firmware);
    struct Case {
        const char* command;
        std::string file;
    };
    for (const Case& c : {Case{"fpgaflash", dir.file("x.rpd")}, Case{"armupgrade", dir.file("fw.hex")}}) {
        SimController sim;
        const Bytes epcs_before = sim.model.epcs_flash;
        const Bytes main_before = sim.model.main_flash;
        RunResult r = run_in_shell("\"$@\" | head -n 1 >/dev/null; exit ${PIPESTATUS[0]}",
                                   {c.command, sim.address, c.file});
        EXPECT_EQ(r.status, 0) << c.command << "\n" << r.err;
        if (std::string(c.command) == "fpgaflash")
            EXPECT_TRUE(sim.model.epcs_flash == epcs_after_flashing(image, epcs_before));
        else
            EXPECT_TRUE(sim.model.main_flash ==
                        flash_after_programming(make_intel_hex(firmware), main_before));
    }
}

// A dump from a controller that falls silent after some blocks: the tool
// runs on, waiting, until the test is done with it.
#ifdef __linux__
// From here on (across exec), opening an unnamed file fails as on a file
// system without them: the named temporary file is what remains to the tool.
bool refuse_unnamed_files()
{
    const sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
        // The low half of the flags (little-endian).
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 2 * sizeof(uint64_t)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)),
                             const_cast<sock_filter*>(filter)};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
#endif

class StalledDump {
public:
    // `closed`: standard descriptors the tool starts without; standard error
    // goes to `err_path` unless closed. `named_temp`: the tool cannot open
    // unnamed files.
    StalledDump(SimController& sim, const std::string& output, const std::string& err_path,
                const std::vector<int>& closed = {}, bool named_temp = false)
        : sim_(sim)
    {
        sim.server.set_script([](const Bytes&, const std::optional<Bytes>& reply, int index) {
            std::vector<sim::Outgoing> out;
            if (reply && index < kAnswered)
                out.push_back({*reply});
            return out;
        });
        pid_ = fork();
        if (pid_ == 0) {
            const int null_fd = open("/dev/null", O_WRONLY);
            const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(null_fd, 1);
            dup2(err_fd, 2);
            for (int fd : closed)
                close(fd);
#ifdef __linux__
            if (named_temp && !refuse_unnamed_files())
                _exit(126);
#endif
            const std::string tool = tool_path();
            execl(tool.c_str(), tool.c_str(), "epcsdump", sim.address.c_str(), output.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~StalledDump()
    {
        if (pid_ > 0)
            end(SIGKILL);
    }

    // Until the controller has fallen silent. A bound on this wait, not a
    // time limit on the tool.
    void wait_for_silence()
    {
        for (int i = 0; i < 3000 && sim_.server.requests().size() < size_t(kAnswered); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GE(count_requests(sim_, "EPRD"), size_t(kAnswered) - 10);
    }

    pid_t pid() const { return pid_; }

    // Sends `signal_number`; the wait status.
    int end(int signal_number)
    {
        kill(pid_, signal_number);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    static constexpr int kAnswered = 300;
    SimController& sim_;
    pid_t pid_ = -1;
};

// Standard input and output closed at the start: the socket and the files
// the tool opens must not take their place, or its lines would go into them.
TEST(RunGuard, ClosedStandardDescriptors)
{
    if (tool_is_windows())
        GTEST_SKIP() << "POSIX descriptors";
    SimController sim;
    TempDir dir;
    StalledDump dump(sim, dir.file("d.bin"), dir.path() + "-err", {0, 1});
    ASSERT_GT(dump.pid(), 0);
    dump.wait_for_silence();
    for (int fd : {0, 1}) {
        const std::string link = "/proc/" + std::to_string(dump.pid()) + "/fd/" + std::to_string(fd);
        std::error_code ec;
        EXPECT_EQ(fs::read_symlink(link, ec).string(), "/dev/null") << fd;
    }
    fs::remove(dir.path() + "-err");
}

// Interrupted in the middle of a dump: the old output stays as it was, no
// temporary file is left (a named one where the file system has no unnamed
// files), and the hint says what to do.
TEST(RunGuard, InterruptedDump)
{
    if (tool_is_windows())
        GTEST_SKIP() << "POSIX signals";
    struct Case {
        int signal_number;
        int status;
        bool named_temp;
    };
    const Case cases[] = {{SIGTERM, 143, false}, {SIGINT, 130, false},
#ifdef __linux__
                          {SIGTERM, 143, true}
#endif
    };
    for (const auto& [signal_number, status, named_temp] : cases) {
        SimController sim;
        TempDir dir;
        const Bytes previous = random_bytes(5000, 6);
        write_file(dir.file("dump.bin"), previous);
        const std::string err_path = dir.path() + "-err";
        StalledDump dump(sim, dir.file("dump.bin"), err_path, {}, named_temp);
        ASSERT_GT(dump.pid(), 0);
        dump.wait_for_silence();
        if (named_temp) {
            EXPECT_EQ(directory_listing(dir.path()), (std::vector<std::string>{"dump.bin", "dump.bin.tmp"}));
        }
        const int wait_status = dump.end(signal_number);
        ASSERT_TRUE(WIFEXITED(wait_status)) << signal_number;
        EXPECT_EQ(WEXITSTATUS(wait_status), status);
        EXPECT_EQ(read_file(dir.file("dump.bin")), previous);
        EXPECT_EQ(directory_listing(dir.path()), (std::vector<std::string>{"dump.bin"}));
        const Bytes err = read_file(err_path);
        EXPECT_EQ(std::string(err.begin(), err.end()), std::string(kInterruptHint) + "\n");
        fs::remove(err_path);
    }
}

// A second tool aimed at the controller while the first works on it is
// refused before it sends anything; one aimed at another controller runs. The
// first completes either way.
TEST(RunGuard, SecondToolWhileTheFirstWorks)
{
    struct Case {
        const char* what;
        bool same_controller;
    };
    const Case cases[] = {{"on the same controller", true}, {"on another controller", false}};
    for (const Case& c : cases) {
        SimController sim;
        SimController other;
        const SimController& second_sim = c.same_controller ? sim : other;
        TempDir dir;
        const Bytes image = random_bytes(40000, 7);
        write_file(dir.file("x.rpd"), image);
        write_intel_hex(dir.file("fw.hex"), {{0x8000, random_bytes(100, 8)}});
        RunResult second;
        // The second starts while the controller holds back its first reply to the first.
        sim.server.set_script([&](const Bytes&, const std::optional<Bytes>& reply, int index) {
            if (index == 0)
                second = run_tool({"armupgrade", second_sim.address, dir.file("fw.hex")});
            std::vector<sim::Outgoing> out;
            if (reply)
                out.push_back({*reply});
            return out;
        });
        const Bytes before = sim.model.epcs_flash;
        RunResult first = run_tool({"fpgaflash", sim.address, dir.file("x.rpd")});
        EXPECT_EQ(first.status, 0) << c.what << "\n" << first.out;
        EXPECT_TRUE(sim.model.epcs_flash == epcs_after_flashing(image, before)) << c.what;
        // One bootloader start on each controller a tool ran on.
        const auto starts = [](const SimController& s) {
            const std::vector<Bytes> requests = s.server.requests();
            return std::count(requests.begin(), requests.end(), to_bytes("ECUCOMMSU!STARTBOOTLOADER"));
        };
        EXPECT_EQ(starts(sim), 1) << c.what;
        if (c.same_controller) {
            EXPECT_EQ(second.status, 1) << c.what;
            EXPECT_EQ(second.out, "Another zevirez is already working on " + sim.address + "\n");
        } else {
            EXPECT_EQ(second.status, 0) << c.what << "\n" << second.out;
            EXPECT_EQ(starts(other), 1) << c.what;
        }
    }
}

} // namespace
