#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

struct ProcessRun {
    int status = -1;     // exit status, or 128 + signal
    double seconds = 0;  // from before fork to after the child was reaped
    long max_rss_kb = 0; // the child's peak resident memory
};

// Runs argv[0] with the given arguments to its end, its standard output on
// `out_fd` (standard error stays the benchmark's), on processor `cpu` alone
// unless it is negative.
ProcessRun run_process(const std::vector<std::string>& argv, int out_fd, int cpu = -1);

// Starts argv[0] in the background with its standard output on `out_fd`,
// its threads on processor `cpu` alone unless it is negative.
pid_t start_process(const std::vector<std::string>& argv, int out_fd, int cpu = -1);

} // namespace bench
