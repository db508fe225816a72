/*
 * Starts child programs with fork and execv, optionally pinned to one processor and with standard
 * output redirected. start_process returns the child's pid at once, and run_process builds on it
 * by waiting for the child and collecting wall time, exit status and peak resident memory. The
 * argument array and the CPU mask are built before fork, so the child only sets affinity,
 * redirects and execs.
 */
#include "spawn.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace bench {

namespace {

// Prepared before fork: the child only redirects and execs.
std::vector<char*> arguments(const std::vector<std::string>& argv)
{
    // The char pointers point into argv's strings, so argv must outlive the returned vector. The
    // trailing nullptr ends the list for execv.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

} // namespace

pid_t start_process(const std::vector<std::string>& argv, int out_fd, int cpu)
{
    std::vector<char*> args = arguments(argv);
    cpu_set_t one;
    CPU_ZERO(&one);
    if (cpu >= 0)
        CPU_SET(cpu, &one);
    const pid_t pid = fork();
    if (pid == 0) {
        // A failed pin or exec ends the child through _exit(127), which skips flushing the stdio
        // buffers copied from the parent.
        if (cpu >= 0 && sched_setaffinity(0, sizeof one, &one) != 0) {
            std::perror("sched_setaffinity");
            _exit(127);
        }
        if (out_fd != STDOUT_FILENO)
            dup2(out_fd, STDOUT_FILENO);
        // execv does not search PATH, so argv[0] must be a path to the program.
        execv(args[0], args.data());
        std::perror(args[0]);
        _exit(127);
    }
    return pid;
}

ProcessRun run_process(const std::vector<std::string>& argv, int out_fd, int cpu)
{
    ProcessRun run;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = start_process(argv, out_fd, cpu);
    // A failed fork leaves status -1 and 0 seconds.
    if (pid < 0)
        return run;
    int status = 0;
    rusage usage{};
    // wait4 is retried while it returns an error such as an interrupt, and it fills usage for
    // max_rss_kb.
    while (wait4(pid, &status, 0, &usage) < 0) {
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A child killed by a signal reports 128 + its number: SIGKILL (9) gives 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.max_rss_kb = usage.ru_maxrss;
    return run;
}

} // namespace bench
