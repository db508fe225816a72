/*
 * Opens a package file on POSIX without blocking and rejects directories and non-regular files. It
 * then hands the descriptor to a stdio stream in blocking mode.
 */
#include "package/package_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

PackageOpen package_file_open(const char* path, std::FILE*& stream, int64_t& size)
{
    stream = nullptr;
    // O_NONBLOCK keeps open from waiting on a FIFO that has no writer.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return PackageOpen::cannot_open;
    struct stat info {};
    if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        // A directory opens read-only without error, so EISDIR is set for it by hand.
        const int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
        close(fd);
        errno = error; // for the caller's report
        return PackageOpen::cannot_open;
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        return PackageOpen::cannot_measure;
    }
    // Blocking mode is restored before the stream is made, so reads on the regular file behave
    // normally.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    stream = fdopen(fd, "rb");
    if (!stream) {
        close(fd);
        return PackageOpen::cannot_open;
    }
    size = int64_t(info.st_size);
    return PackageOpen::opened;
}
