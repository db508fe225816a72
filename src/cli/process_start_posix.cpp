/*
 * Prepares a POSIX process before it writes anything: closed standard descriptors are filled with
 * /dev/null, and interrupts end the run through on_interrupt.
 */
#include "cli/process_start.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "base/process_guard.h"

namespace {

// _exit skips atexit handlers and stdio buffers. SIGINT, which is 2, gives exit status 130.
extern "C" void on_interrupt(int signal_number)
{
    // Only calls that are safe in a signal handler.
    if (const char* temp = process_guard_temp_path())
        unlink(temp);
    static constexpr char kLine[] = "\n";
    (void)!write(STDERR_FILENO, kInterruptHint, sizeof kInterruptHint - 1);
    (void)!write(STDERR_FILENO, kLine, 1);
    _exit(128 + signal_number);
}

} // namespace

void process_start()
{
    // Descriptors are checked from 0 upward, so open, which takes the lowest free descriptor,
    // lands on the closed one. Any other result is closed again.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // The lowest free descriptor: this one.
            const int null_fd = open("/dev/null", O_RDWR);
            if (null_fd >= 0 && null_fd != fd)
                close(null_fd);
        }
    // A write to a closed pipe or past the file size limit then fails with an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // No flags are set, since the handler ends the process in any case.
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

