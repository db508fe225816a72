#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace sim {

// The thread a server serves from, and the pipe that wakes its poll to stop
// it: the serve loop polls wake_fd() beside its own descriptors and returns
// once that becomes readable or running() turns false.
class ServingThread {
public:
    ServingThread() = default;
    ~ServingThread() { stop(); }
    ServingThread(const ServingThread&) = delete;
    ServingThread& operator=(const ServingThread&) = delete;

    // False (with errno) when the wake pipe cannot be made; nothing runs then.
    bool start(std::function<void()> serve);
    // Wakes the loop, waits for it to return and closes the pipe; safe to repeat.
    void stop();

    bool running() const { return running_; }
    int wake_fd() const { return wake_[0]; }

private:
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> running_{false};
};

} // namespace sim
