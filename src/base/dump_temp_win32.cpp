#include "base/dump_temp.h"

#include <cerrno>

// Windows has no files without a name: dumps go through a named one.
std::FILE* unnamed_temp_open(const std::string&)
{
    errno = ENOSYS;
    return nullptr;
}

bool unnamed_temp_link(std::FILE*, const std::string&)
{
    errno = ENOSYS;
    return false;
}
