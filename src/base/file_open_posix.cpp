/*
 * Opens command-line files through open() with O_NONBLOCK so that a FIFO never waits, refuses
 * directories with EISDIR, then clears O_NONBLOCK so that later reads and writes behave as fopen's
 * would; file_size answers only for regular files.
 */
#include "base/file_open.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::FILE* file_open(const char* path, const char* mode)
{
    const bool writing = mode[0] == 'w';
    const int flags = writing ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY;
    // fopen would block in open() on a FIFO until its other end shows up.
    const int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    struct stat info {};
    if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        const int error = errno;
        close(fd);
        // When fstat fails, `info` stays zeroed, so S_ISDIR is false and fstat's own errno is
        // kept.
        errno = S_ISDIR(info.st_mode) ? EISDIR : error;
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* file = fdopen(fd, mode);
    if (!file)
        close(fd);
    return file;
}

int64_t file_size(std::FILE* file)
{
    struct stat info {};
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode))
        return -1;
    return int64_t(info.st_size);
}
