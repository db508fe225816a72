/*
 * Creates a file that has no name in the output's directory through O_TMPFILE, and names it only
 * at the commit by linking its open descriptor, so a run that ends before then leaves nothing
 * behind.
 */
#include "base/dump_temp.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

std::FILE* unnamed_temp_open(const std::string& directory)
{
#ifdef O_TMPFILE
    const int fd = open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    std::FILE* file = fdopen(fd, "wb");
    if (!file)
        close(fd);
    return file;
#else
    (void)directory;
    errno = EOPNOTSUPP;
    return nullptr;
#endif
}

bool unnamed_temp_link(std::FILE* file, const std::string& name)
{
    const int fd = fileno(file);
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // AT_SYMLINK_FOLLOW makes linkat follow the /proc link to the open file itself, not link the
    // symbolic link.
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
#ifdef AT_EMPTY_PATH
    // Without /proc; needs a privilege most users lack.
    if (errno == ENOENT && linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0)
        return true;
#endif
    return false;
}
