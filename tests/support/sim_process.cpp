/*
 * Runs the simulator program as a child process with a fresh loopback address as its last
 * argument. launch forks it and starts a reader thread that drains stdout and stderr into strings
 * guarded by mutex_. It then waits on changed_ until the serving line appears or the output ends.
 * The constructor retries only when stderr reports a busy address. stop signals the child, joins
 * the reader, reaps the child and returns everything it printed.
 */
#include "sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "process.h"
#include "sim_fixture.h"

namespace testing_support {

namespace {
constexpr const char kServing[] = "zevirez-sim: serving on ";
}

SimProcess::SimProcess(const std::vector<std::string>& options, const std::string& program)
{
    for (int tries = 0; tries < 16; ++tries) {
        address_ = next_loopback_address();
        // An empty program means the built simulator.
        std::vector<std::string> argv{program.empty() ? sim_path() : program};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(address_);
        if (launch(argv))
            return;
        if (err_text_.find("Address already in use") == std::string::npos)
            throw std::runtime_error("zevirez-sim did not start:\n" + out_text_ + err_text_);
    }
    throw std::runtime_error("no loopback address for zevirez-sim");
}

SimProcess::~SimProcess()
{
    // A child still running at destruction is killed and reaped.
    if (pid_ > 0)
        stop(SIGKILL);
}

bool SimProcess::launch(const std::vector<std::string>& argv)
{
    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps these descriptors out of the executed program and out of other children;
    // dup2 onto 1 and 2 leaves those copies open across exec.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // argv is built before fork, so the child only duplicates descriptors and executes.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, 0);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_ = out_pipe[0];
    err_ = err_pipe[0];
    out_text_.clear();
    err_text_.clear();
    ended_ = false;
    reader_ = std::thread([this] { drain(); });

    std::unique_lock lock(mutex_);
    // Waits up to 20 s; the predicate is rechecked under the lock each time the reader appends
    // text or ends.
    const bool settled = changed_.wait_for(lock, std::chrono::seconds(20), [this] {
        return ended_ || out_text_.find(kServing) != std::string::npos;
    });
    // The serving line was seen and the output has not ended: the reader keeps draining while the
    // child runs.
    if (settled && !ended_)
        return true;
    lock.unlock();
    // On a timeout the child is killed so that its pipes close and the reader thread can be
    // joined; a child whose output ended needs no signal.
    if (!settled)
        kill(pid_, SIGKILL);
    wait_for_exit();
    return false;
}

// Reads both pipes to their end so that the child never blocks on a full one.
void SimProcess::drain()
{
    drain_pipes(out_, err_, [this](int stream, const char* data, size_t length) {
        std::lock_guard lock(mutex_);
        (stream == 0 ? out_text_ : err_text_).append(data, length);
        changed_.notify_all();
    });
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

void SimProcess::wait_for_exit()
{
    if (reader_.joinable())
        reader_.join();
    int wstatus = 0;
    waitpid(pid_, &wstatus, 0);
    // Same encoding as run_process: the exit code, or minus the signal.
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
    // -1 marks the child as reaped, so stop and the destructor send nothing more.
    pid_ = -1;
}

RunResult SimProcess::stop(int signal)
{
    RunResult result;
    // A second call only returns the saved status and text.
    if (pid_ > 0) {
        kill(pid_, signal);
        wait_for_exit();
    }
    result.status = status_;
    result.out = out_text_;
    result.err = err_text_;
    return result;
}

} // namespace testing_support
