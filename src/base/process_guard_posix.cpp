#include "base/process_guard_platform.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

uint64_t fnv1a(const std::string& text)
{
    uint64_t hash = 0xcbf29ce484222325u;
    for (unsigned char c : text)
        hash = (hash ^ c) * 0x100000001b3u;
    return hash;
}

} // namespace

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
