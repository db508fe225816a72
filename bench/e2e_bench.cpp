// Whole-process runs of `armupgrade`, `fpgaflash`, `epcsdump`, `armdump` and `verify` against the
// simulator on loopback, each next to the floor: a minimal client that sends
// the same requests and only waits for each reply.
//
//   zevirez-bench-e2e [--rounds N] [--sink pipe|file|null] [--cpu N|any] [--tool PATH]
//                     [--sim PATH] [--floor PATH]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_data.h"
#include "e2e_support.h"
#include "firmware/hex_load.h"
#include "floor_client.h"
#include "spawn.h"

namespace {

using bench::Command;

constexpr size_t kFpgaImageSize = 2 * 1024 * 1024;

struct Options {
    int rounds = 11;
    std::string sink = "pipe";
    // The simulator and the client share one processor: in a virtual
    // machine, a datagram that wakes an idle processor costs tens of
    // microseconds, more than the round trip itself, and varies by the run.
    int cpu = 0;
    std::string tool = ZEVIREZ_TOOL_PATH;
    std::string sim = ZEVIREZ_SIM_PATH;
    std::string floor = ZEVIREZ_FLOOR_PATH;
};



std::string load_average()
{
    std::string text = bench::read_text("/proc/loadavg");
    std::istringstream fields(text);
    std::string one, five, fifteen;
    fields >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

long own_rss_kb()
{
    std::istringstream status(bench::read_text("/proc/self/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}


// Where the tool's console lines go: a pipe that a reader drains as `tee`
// would, a file, or /dev/null.
class Sink {
public:
    Sink(const std::string& kind, const std::string& file) : kind_(kind), file_(file)
    {
        if (kind == "pipe") {
            int ends[2];
            if (pipe(ends) != 0)
                return;
            read_fd_ = ends[0];
            fd_ = ends[1];
            reader_ = std::thread([this] {
                char buffer[65536];
                while (read(read_fd_, buffer, sizeof buffer) > 0) {
                }
            });
        } else if (kind == "null") {
            fd_ = open("/dev/null", O_WRONLY);
        }
    }
    ~Sink()
    {
        if (fd_ >= 0)
            close(fd_);
        if (reader_.joinable())
            reader_.join();
        if (read_fd_ >= 0)
            close(read_fd_);
    }
    bool valid() const { return kind_ == "file" || fd_ >= 0; }
    // The descriptor for the next run (a file sink starts it afresh).
    int descriptor()
    {
        if (kind_ == "file") {
            if (fd_ >= 0)
                close(fd_);
            fd_ = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        return fd_;
    }

private:
    std::string kind_;
    std::string file_;
    int fd_ = -1;
    int read_fd_ = -1;
    std::thread reader_;
};

struct Figures {
    std::vector<double> tool, floor;
    long tool_rss = 0, floor_rss = 0;
    bool failed = false;
};

bool parse_options(int argc, char** argv, Options& options)
{
    return bench::parse_pairs(argc, argv, [&](const std::string& arg, const std::string& value) {
        if (arg == "--rounds")
            options.rounds = std::max(1, std::atoi(value.c_str()));
        else if (arg == "--sink" && (value == "pipe" || value == "file" || value == "null"))
            options.sink = value;
        else if (arg == "--cpu")
            options.cpu = value == "any" ? -1 : std::atoi(value.c_str());
        else if (arg == "--tool")
            options.tool = value;
        else if (arg == "--sim")
            options.sim = value;
        else if (arg == "--floor")
            options.floor = value;
        else
            return false;
        return true;
    });
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--rounds N] [--sink pipe|file|null] [--cpu N|any] "
                             "[--tool PATH] [--sim PATH] [--floor PATH]\n", argv[0]);
        return 2;
    }
    const std::string dir = bench::scratch_dir_with_full_hex();
    if (dir.empty())
        return 1;
    {
        // Out of memory again before any child is forked from this process.
        const std::vector<uint8_t> fpga = bench::firmware_bytes(kFpgaImageSize, 4);
        bench::write_bytes(dir + "/fpga.rpd", fpga.data(), fpga.size());
    }
    const std::string load_before = load_average();

    const bench::Simulator sim = bench::start_simulator(options.sim, options.cpu);
    if (sim.pid < 0) {
        std::fprintf(stderr, "cannot start %s\n", options.sim.c_str());
        std::filesystem::remove_all(dir);
        return 1;
    }
    Sink sink(options.sink, dir + "/console.txt");
    const int null_fd = open("/dev/null", O_WRONLY);
    int status = sink.valid() && null_fd >= 0 ? 0 : 1;

    // verify after armupgrade: the flash holds the image it compares.
    const Command commands[] = {Command::armupgrade, Command::fpgaflash, Command::epcsdump,
                                Command::armdump, Command::verify};
    constexpr size_t kCommandCount = std::size(commands);
    std::vector<Figures> figures(kCommandCount);
    for (size_t c = 0; c < kCommandCount && status == 0; ++c) {
        const Command command = commands[c];
        const bool dump = command == Command::epcsdump || command == Command::armdump;
        const std::string file = command == Command::fpgaflash ? dir + "/fpga.rpd"
                                 : dump                        ? dir + "/dump.bin"
                                                               : dir + "/full.hex";
        const std::vector<std::string> tool = {options.tool, bench::command_name(command),
                                               sim.address, file};
        const std::vector<std::string> floor = {options.floor, bench::command_name(command),
                                                sim.address};
        // The floors before it wrote what they liked: the flash gets the image back.
        if (command == Command::verify &&
            bench::run_process({options.tool, "armupgrade", sim.address, dir + "/full.hex"}, null_fd,
                               options.cpu)
                    .status != 0) {
            std::fprintf(stderr, "verify: the image could not be programmed first\n");
            status = 1;
            break;
        }
        // One untimed run first: the tool must succeed with the floor's requests.
        const std::string check_path = dir + "/check.txt";
        const int check_fd = open(check_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const bench::ProcessRun check = bench::run_process(tool, check_fd, options.cpu);
        close(check_fd);
        const long counted = bench::counted_exchanges(command, bench::read_text(check_path));
        if (check.status != 0 || counted != bench::command_exchanges(command)) {
            std::fprintf(stderr, "%s: status %d, %ld exchanges where the floor makes %ld\n",
                         bench::command_name(command), check.status, counted,
                         bench::command_exchanges(command));
            status = 1;
            break;
        }
        Figures& f = figures[c];
        for (int round = 0; round < options.rounds; ++round) {
            // Alternate the order, so that neither always follows the other.
            for (int turn = 0; turn < 2; ++turn) {
                const bool tool_turn = (turn == 0) == (round % 2 == 0);
                // Each dump to a new file: replacing one costs the file system
                // a few milliseconds that no protocol work causes.
                if (tool_turn && dump)
                    std::filesystem::remove(file);
                const bench::ProcessRun run =
                    tool_turn ? bench::run_process(tool, sink.descriptor(), options.cpu)
                              : bench::run_process(floor, null_fd, options.cpu);
                if (run.status != 0)
                    f.failed = true;
                (tool_turn ? f.tool : f.floor).push_back(run.seconds);
                long& rss = tool_turn ? f.tool_rss : f.floor_rss;
                rss = std::max(rss, run.max_rss_kb);
            }
        }
        if (f.failed)
            status = 1;
    }
    kill(sim.pid, SIGTERM);
    waitpid(sim.pid, nullptr, 0);

    const std::string where = options.cpu < 0 ? "any processor" : "processor " + std::to_string(options.cpu);
    std::printf("zevirez end to end on loopback: %d rounds on %s, tool output to a %s, "
                "load average %s before, %s after\n",
                options.rounds, where.c_str(), options.sink.c_str(), load_before.c_str(),
                load_average().c_str());
    std::printf("%-11s %9s %12s %12s %13s %13s %7s %7s %9s %9s\n", "command", "exchanges",
                "tool ms", "floor ms", "tool exch/s", "floor exch/s", "ratio", "best", "tool RSS",
                "floor RSS");
    for (size_t c = 0; c < kCommandCount; ++c) {
        const Figures& f = figures[c];
        if (f.tool.empty() || f.floor.empty())
            continue;
        const double exchanges = double(bench::command_exchanges(commands[c]));
        const double tool_s = bench::median(f.tool), floor_s = bench::median(f.floor);
        // Each round's tool and floor runs follow each other: their ratio
        // sees the same machine, which a shared machine changes by the second.
        std::vector<double> ratios;
        for (size_t r = 0; r < std::min(f.tool.size(), f.floor.size()); ++r)
            ratios.push_back(f.tool[r] / f.floor[r]);
        const double tool_best = *std::min_element(f.tool.begin(), f.tool.end());
        const double floor_best = *std::min_element(f.floor.begin(), f.floor.end());
        std::printf("%-11s %9.0f %12.1f %12.1f %13.0f %13.0f %7.3f %7.3f %6ld KB %6ld KB%s\n",
                    bench::command_name(commands[c]), exchanges, tool_s * 1e3, floor_s * 1e3,
                    exchanges / tool_s, exchanges / floor_s, bench::median(ratios),
                    tool_best / floor_best, f.tool_rss, f.floor_rss,
                    f.failed ? "  (a run failed)" : "");
    }
    std::printf("times: medians; ratio: median of each round's tool / floor; best: fastest "
                "tool / fastest floor; RSS: peak over all runs (this process held %ld KB when "
                "it forked them)\n",
                own_rss_kb());
    close(null_fd);
    std::filesystem::remove_all(dir);
    return status;
}
