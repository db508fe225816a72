/*
 * POSIX versions of the platform calls: identity by device and inode, replacement by rename(),
 * which overwrites an existing target, and std::tmpfile().
 */
#include <sys/stat.h>

#include <cstdio>

#include "pack_platform.h"

bool same_file(const std::string& a, const std::string& b)
{
    struct stat first, second;
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool replace_file(const std::string& from, const std::string& to)
{
    return std::rename(from.c_str(), to.c_str()) == 0;
}

std::FILE* scratch_file() { return std::tmpfile(); }
