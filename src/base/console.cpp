#include "base/console.h"

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/console_terminal.h"

#ifdef _WIN32
#include <io.h>
#define ZEVIREZ_ISATTY(stream) _isatty(_fileno(stream))
#else
#include <unistd.h>
#define ZEVIREZ_ISATTY(stream) isatty(fileno(stream))
#endif

namespace {

// Far below what a watcher notices, far above a reply on loopback.
constexpr int64_t kHoldLimitUs = 10000;

// Looked at for every held line: the tick-grained clock costs a fraction of
// the precise one and is ample for a limit in milliseconds.
int64_t now_us()
{
#ifdef CLOCK_MONOTONIC_COARSE
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
#else
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
#endif
}

bool g_terminal = false;
int g_batch_depth = 0;
bool g_holding = false;
int64_t g_held_since = 0;
// Standard output refused a write (its reader left, say): the job goes on
// without it.
bool g_output_gone = false;

void write_held()
{
    if (std::fflush(stdout) != 0)
        g_output_gone = true;
    g_holding = false;
}

} // namespace

void console_start()
{
    // Held lines go out by the rules in console.h. With the usual 4 KiB
    // stream buffer, a pipe would also take a write, and its reader a
    // wake-up, for every 4 KiB in between: 75 for a flash dump's lines. A
    // terminal keeps its line buffering.
    static char buffer[64 * 1024];
    if (!ZEVIREZ_ISATTY(stdout))
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    g_terminal = terminal_view_wanted();
    if (g_terminal)
        terminal_view_start();
}

bool console_is_terminal() { return g_terminal; }

void console_log(const char* format, ...)
{
    if (g_output_gone)
        return;
    va_list args;
    va_start(args, format);
    if (g_terminal) {
        terminal_view_log(format, args);
        va_end(args);
        return;
    }
    std::vfprintf(stdout, format, args);
    va_end(args);
    // A flashing run is watched live and often piped: outside a batch no
    // line is held back.
    if (g_batch_depth == 0) {
        write_held();
        return;
    }
    const int64_t now = now_us();
    if (!g_holding) {
        g_holding = true;
        g_held_since = now;
    } else if (now - g_held_since >= kHoldLimitUs) {
        write_held();
    }
}

ConsoleBatch::ConsoleBatch() { ++g_batch_depth; }

ConsoleBatch::~ConsoleBatch()
{
    if (--g_batch_depth == 0)
        write_held();
}

void console_before_wait()
{
    if (g_holding)
        write_held();
    if (g_terminal)
        terminal_view_before_wait();
}

void console_hint(const char* format, ...)
{
    if (g_terminal)
        terminal_view_end_line();
    write_held();
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void console_file_hint(const char* path, int error)
{
    console_hint("Cannot open '%s': %s\n", path, std::strerror(error));
}

void console_progress(uint64_t done, uint64_t total)
{
    if (g_terminal)
        terminal_view_progress(done, total);
}

void console_retry(int attempt, int attempts)
{
    if (g_terminal)
        terminal_view_retry(attempt, attempts);
}
