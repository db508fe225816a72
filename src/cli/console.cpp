#include "cli/console.h"

#include <cstdarg>
#include <cstdio>

namespace {
int g_batch_depth = 0;
} // namespace

void console_log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    // A flashing run is watched live and often piped: outside a batch no
    // line is held back.
    if (g_batch_depth == 0)
        std::fflush(stdout);
}

ConsoleBatch::ConsoleBatch() { ++g_batch_depth; }

ConsoleBatch::~ConsoleBatch()
{
    if (--g_batch_depth == 0)
        std::fflush(stdout);
}

void console_before_wait()
{
    if (g_batch_depth > 0)
        std::fflush(stdout);
}
