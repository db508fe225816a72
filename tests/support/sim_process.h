#pragma once

// The zevirez-sim program run as a child process, serving on a loopback
// address of its own, for tests of the program itself.
//
//   SimProcess sim({"--state", dir.path()});
//   run_tool({"fpgaflash", sim.address(), image});
//   RunResult end = sim.stop();   // SIGTERM; status and everything it printed

#include <signal.h>
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace testing_support {

class SimProcess {
public:
    // Starts zevirez-sim (the built one, or `program`) with `options`
    // followed by a fresh loopback address and returns once it serves;
    // throws (with what it printed) when it ends before that for any reason
    // but a busy address.
    explicit SimProcess(const std::vector<std::string>& options, const std::string& program = "");
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    const std::string& address() const { return address_; }

    // Sends `signal` and waits for the process to end.
    RunResult stop(int signal = SIGTERM);

private:
    bool launch(const std::vector<std::string>& argv);
    void drain();
    void wait_for_exit();

    std::string address_;
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_text_, err_text_;
    bool ended_ = false;
    int status_ = -1000;
};

} // namespace testing_support
