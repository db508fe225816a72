/*
 * Owns a serve thread and its wake pipe: start makes the pipe before launching the thread, and
 * stop clears running_, writes one wake byte, joins the thread, then closes both pipe ends.
 */
#include "serving_thread.h"

#include <fcntl.h>
#include <unistd.h>

namespace sim {

bool ServingThread::start(std::function<void()> serve)
{
    if (::pipe2(wake_, O_CLOEXEC) != 0)
        return false;
    running_ = true;
    thread_ = std::thread(std::move(serve));
    return true;
}

void ServingThread::stop()
{
    if (running_.exchange(false)) {
        const char byte = 0;
        (void)!::write(wake_[1], &byte, 1);
    }
    if (thread_.joinable())
        thread_.join();
    for (int& fd : wake_)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
}

} // namespace sim
