#include "base/process_guard.h"
#include "base/process_guard_platform.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

extern "C" void on_interrupt(int signal_number)
{
    // Only calls that are safe in a signal handler.
    if (g_guard_has_temp)
        unlink(g_guard_temp_path);
    static constexpr char kLine[] = "\n";
    (void)!write(STDERR_FILENO, kInterruptHint, sizeof kInterruptHint - 1);
    (void)!write(STDERR_FILENO, kLine, 1);
    _exit(128 + signal_number);
}

uint64_t fnv1a(const std::string& text)
{
    uint64_t hash = 0xcbf29ce484222325u;
    for (unsigned char c : text)
        hash = (hash ^ c) * 0x100000001b3u;
    return hash;
}

} // namespace

void process_guard_start()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // The lowest free descriptor: this one.
            const int null_fd = open("/dev/null", O_RDWR);
            if (null_fd >= 0 && null_fd != fd)
                close(null_fd);
        }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool process_lock_platform(const std::string& lock_name)
{
    // A name in the abstract socket namespace: no file to leave behind, and
    // gone with the last descriptor, that is with the process.
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return true;
    std::string name = lock_name;
    sockaddr_un address{};
    if (name.size() > sizeof address.sun_path - 1) {
        char hashed[40];
        std::snprintf(hashed, sizeof hashed, "zevirez-lock #%016llx",
                      (unsigned long long)fnv1a(name));
        name = hashed;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0)
        return true; // held until the process ends
    const int error = errno;
    close(fd);
    return error != EADDRINUSE;
}
