#include "cli/console.h"

#include <cstdarg>
#include <cstdio>

void console_log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    // A flashing run is watched live and often piped: never hold lines back.
    std::fflush(stdout);
}
