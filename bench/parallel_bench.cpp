// Many controllers at once from one machine: N `zevirez upgrade` runs
// started together, each against a simulator of its own, next to N floors
// started together against the same simulators; and one of each alone.
//
//   zevirez-bench-parallel [--count N] [--rounds R] [--tool PATH] [--sim PATH]
//                          [--floor PATH] [--pack PATH]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "floor_client.h"
#include "spawn.h"

namespace {

// count is both the number of simulators and the number of runs started together, and rounds is
// the number of timed rounds; the defaults come from build-time macros.
struct Options {
    int count = 16;
    int rounds = 7;
    std::string tool = ZEVIREZ_TOOL_PATH;
    std::string sim = ZEVIREZ_SIM_PATH;
    std::string floor = ZEVIREZ_FLOOR_PATH;
    std::string pack = ZEVIREZ_PACK_PATH;
};

bool parse_options(int argc, char** argv, Options& options)
{
    return bench::parse_pairs(argc, argv, [&](const std::string& arg, const std::string& value) {
        // std::atoi gives 0 for text that is not a number, so max(1, …) turns "--count x" or
        // "--count 0" into 1. Any other flag makes the callback return false, and main answers a
        // false parse with the usage line and status 2.
        if (arg == "--count")
            options.count = std::max(1, std::atoi(value.c_str()));
        else if (arg == "--rounds")
            options.rounds = std::max(1, std::atoi(value.c_str()));
        else if (arg == "--tool")
            options.tool = value;
        else if (arg == "--sim")
            options.sim = value;
        else if (arg == "--floor")
            options.floor = value;
        else if (arg == "--pack")
            options.pack = value;
        else
            return false;
        return true;
    });
}

// Starts one program per argument list at once, on any processor, and waits
// for them all: seconds from the first start to the last end, or -1 when
// one of them failed. Each one's standard output goes to its own file.
double run_together(const std::vector<std::vector<std::string>>& runs,
                    const std::vector<std::string>& outputs)
{
    // Each outputs[i] pairs with runs[i], so outputs must hold at least as many entries as runs.
    // The files are opened before the clock starts, so their creation is not timed.
    std::vector<int> fds;
    for (const std::string& output : outputs)
        fds.push_back(open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    // The clock starts before the first fork, so process creation and exec are part of the
    // measured span, not only the programs' work.
    const auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> pids;
    for (size_t i = 0; i < runs.size(); ++i)
        pids.push_back(bench::start_process(runs[i], fds[i], -1));
    bool failed = false;
    // Every pid is reaped even after an earlier failure, so no child is left behind. A failed fork
    // (pid < 0) is not waited on but still marks the batch as failed.
    for (pid_t pid : pids) {
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            failed = true;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int fd : fds)
        close(fd);
    // -1 can never be a real duration, so callers test the result with < 0.
    return failed ? -1 : seconds;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--count N] [--rounds R] [--tool PATH] [--sim PATH] "
                             "[--floor PATH] [--pack PATH]\n", argv[0]);
        return 2;
    }
    // The scratch directory holds the hex file, the package and each tool run's output. An empty
    // string means it could not be made, and every later exit path removes it.
    const std::string dir = bench::scratch_dir_with_full_hex();
    if (dir.empty())
        return 1;
    const std::string package = dir + "/full.zrp";
    const int null_fd = open("/dev/null", O_WRONLY);
    // The package is built once, with a single micr section taken from the whole hex file. The
    // packer's standard output goes to /dev/null.
    if (bench::run_process({options.pack, package, "micr=" + dir + "/full.hex"}, null_fd).status != 0) {
        std::fprintf(stderr, "cannot make the package with %s\n", options.pack.c_str());
        std::filesystem::remove_all(dir);
        return 1;
    }

    std::vector<bench::Simulator> sims;
    int status = 0;
    // Each simulator gets its own slot and so its own address, and -1 leaves it unpinned. On the
    // first failure the entry is popped, so the cleanup loop kills only real pids, and the loop
    // stops.
    for (int i = 0; i < options.count && status == 0; ++i) {
        sims.push_back(bench::start_simulator(options.sim, -1, unsigned(i)));
        if (sims.back().pid < 0) {
            std::fprintf(stderr, "cannot start simulator %d with %s\n", i, options.sim.c_str());
            sims.pop_back();
            status = 1;
        }
    }

    // The packages' only section is the whole main image: a run makes the
    // requests of `armupgrade`, which the floor makes.
    const bench::Command floor_command = bench::Command::armupgrade;
    std::vector<std::vector<std::string>> tools, floors;
    std::vector<std::string> outputs, floor_outputs;
    // The lists are sized from sims.size(), not count. Floor output goes to /dev/null, since only
    // the tool's console lines are checked.
    for (size_t i = 0; i < sims.size(); ++i) {
        tools.push_back({options.tool, "upgrade", sims[i].address, package});
        floors.push_back({options.floor, bench::command_name(floor_command), sims[i].address});
        outputs.push_back(dir + "/tool" + std::to_string(i) + ".txt");
        floor_outputs.push_back("/dev/null");
    }
    // One untimed run of all at once: each must succeed with the floor's requests.
    if (status == 0 && run_together(tools, outputs) < 0)
        status = 1;
    // Each tool output's count of accepted replies must equal the floor's armupgrade exchanges, so
    // that both sides time the same work. A failed parse gives -1, which never matches.
    for (size_t i = 0; i < outputs.size() && status == 0; ++i) {
        const long counted = bench::counted_exchanges(floor_command, bench::read_text(outputs[i]));
        if (counted != bench::command_exchanges(floor_command)) {
            std::fprintf(stderr, "run %zu: %ld exchanges where the floor makes %ld\n", i, counted,
                         bench::command_exchanges(floor_command));
            status = 1;
        }
    }

    // The alone runs use only entry 0, that is simulator 0 and tool0.txt. v[0] exists because
    // count is at least 1 and status 0 means every simulator started.
    const auto first = [](const std::vector<std::vector<std::string>>& v) {
        return std::vector<std::vector<std::string>>{v[0]};
    };
    std::vector<double> tool_all, floor_all, tool_one, floor_one;
    for (int round = 0; round < options.rounds && status == 0; ++round) {
        // Alternate the order, so that neither always follows the other.
        for (int turn = 0; turn < 2 && status == 0; ++turn) {
            // Round 0 runs the tool first and then the floor, and round 1 the floor first and then
            // the tool. Even rounds lead with the tool and odd rounds with the floor.
            const bool tool_turn = (turn == 0) == (round % 2 == 0);
            const double all = tool_turn ? run_together(tools, outputs)
                                         : run_together(floors, floor_outputs);
            const double one = tool_turn ? run_together(first(tools), {outputs[0]})
                                         : run_together(first(floors), {floor_outputs[0]});
            // Times from a failed turn are still pushed, possibly -1, but status ends both loops
            // and main returns before the table. They are never printed.
            if (all < 0 || one < 0) {
                std::fprintf(stderr, "a %s run failed\n", tool_turn ? "tool" : "floor");
                status = 1;
            }
            (tool_turn ? tool_all : floor_all).push_back(all);
            (tool_turn ? tool_one : floor_one).push_back(one);
        }
    }
    // This runs after a failure too, so no simulator outlives the benchmark. SIGTERM is followed
    // by a wait so each one is reaped.
    for (const bench::Simulator& sim : sims) {
        kill(sim.pid, SIGTERM);
        waitpid(sim.pid, nullptr, 0);
    }
    close(null_fd);
    std::filesystem::remove_all(dir);
    if (status != 0)
        return status;

    std::vector<double> ratios;
    // When status is 0, each round pushes exactly one time into each list, so both have rounds
    // entries. Each ratio pairs a tool run and a floor run from the same round.
    for (size_t r = 0; r < tool_all.size(); ++r)
        ratios.push_back(tool_all[r] / floor_all[r]);
    // For example, count 16, one alone at 10 ms and all at once at 40 ms give 40 / (16 × 10) =
    // 0.25 in the all / (N x 1) column.
    const double n = double(options.count);
    const unsigned cpus = std::thread::hardware_concurrency();
    std::printf("zevirez upgrade of a whole main image (%ld exchanges), %d at once against %d "
                "simulators, next to as many floors; %d rounds, %u processors\n",
                bench::command_exchanges(floor_command), options.count, options.count,
                options.rounds, cpus);
    std::printf("%-6s %12s %12s %14s %10s\n", "", "1 alone ms", "all ms", "all / (N x 1)",
                "ratio");
    // These are medians over the rounds in seconds, printed below as milliseconds.
    const double tool_one_s = bench::median(tool_one), tool_all_s = bench::median(tool_all);
    const double floor_one_s = bench::median(floor_one), floor_all_s = bench::median(floor_all);
    std::printf("%-6s %12.1f %12.1f %14.3f %10.3f\n", "tool", tool_one_s * 1e3, tool_all_s * 1e3,
                tool_all_s / (n * tool_one_s), bench::median(ratios));
    // The floor row has no ratio column, since the ratio is already tool over floor.
    std::printf("%-6s %12.1f %12.1f %14.3f\n", "floor", floor_one_s * 1e3, floor_all_s * 1e3,
                floor_all_s / (n * floor_one_s));
    std::printf("times: medians; all / (N x 1): the time of N at once over N times one alone "
                "(1 when the cost grows linearly and nothing runs side by side; 1 / processors "
                "at best); ratio: median of each round's tool / floor, N at once\n");
    return 0;
}
