#include "base/console.h"

#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "base/console_terminal.h"
#include "base/terminal_width.h"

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
// Standard error goes to a file or pipe: retries leave a line there.
bool g_error_is_log = false;
char g_step[64] = "";
const char* g_target = "";
int g_retries = 0;
std::string g_summary;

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
    const bool output_is_terminal = is_terminal(stdout);
    if (!output_is_terminal)
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    g_error_is_log = !is_terminal(stderr);
    g_terminal = output_is_terminal && terminal_view_wanted();
    if (g_terminal)
        terminal_view_start();
}

bool console_is_terminal() { return g_terminal; }

namespace {

void log_line(bool detail, const char* format, va_list args)
{
    if (g_output_gone)
        return;
    if (g_terminal) {
        terminal_view_log(detail, format, args);
        return;
    }
    std::vfprintf(stdout, format, args);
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

} // namespace

void console_log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    log_line(false, format, args);
    va_end(args);
}

void console_detail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    log_line(true, format, args);
    va_end(args);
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
    // Standard error on the same screen starts on a line of its own.
    if (g_terminal && !g_error_is_log)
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

void console_open_error(const char* path)
{
    const int error = errno;
    // Fixed text, in the form perror gives it.
    console_hint("Error opening file!: %s\n", std::strerror(error));
    console_file_hint(path, error);
}

void console_step(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(g_step, sizeof g_step, format, args);
    va_end(args);
    if (g_terminal)
        terminal_view_step(g_step);
}

void console_work(uint64_t total)
{
    if (g_terminal)
        terminal_view_work(total);
}

void console_work_done(uint64_t bytes)
{
    if (g_terminal)
        terminal_view_work_done(bytes);
}

void console_work_part(uint64_t before, uint64_t share, uint64_t whole)
{
    if (g_terminal)
        terminal_view_work_part(before, share, whole);
}

void console_retry(int attempt, int attempts)
{
    ++g_retries;
    if (g_terminal)
        terminal_view_retry(attempt, attempts);
    // A log says why a run was slow; a person at the terminal sees the view.
    if (g_error_is_log) {
        char of[32] = "";
        if (attempts > 0)
            std::snprintf(of, sizeof of, " of %d", attempts);
        if (g_step[0] != '\0')
            console_hint("no valid answer from %s while %s, attempt %d%s\n", g_target, g_step,
                         attempt, of);
        else
            console_hint("no valid answer from %s, attempt %d%s\n", g_target, attempt, of);
    }
}

int console_retries() { return g_retries; }

void console_set_target(const char* target) { g_target = target; }

void console_summary(const char* format, ...)
{
    char part[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(part, sizeof part, format, args);
    va_end(args);
    if (!g_summary.empty())
        g_summary += "; ";
    g_summary += part;
}

const char* console_summary_text() { return g_summary.c_str(); }
