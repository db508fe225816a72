#include "base/console_terminal.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

// Lines whose next one of the same sort tells all they told: on a terminal
// they are drawn over one another.
constexpr const char* kProgressFormats[] = {
    "Read %d bytes, %d done out of %d\n",
    "Confirmed %d bytes, %d done out of %d\n",
    "Read %d bytes\n",
    "CRC is %x\n",
    "Returncode is %d\n",
    "Select returned %d\n",
    "Received %d bytes back\n",
    "Received %d bytes\n",
    "Writing %d bytes to address %x\n",
    "Writing to EPCS device at address %06x length %d\n",
    "Erasing EPCS sector at address %06x\n",
    "Received positive response to flash command for page %d\n",
    "Success at writing to memory\n",
    "Bootloader replied OK\n",
    "Setting offset to %x\n",
};

// Redrawing more often than this only costs the terminal's time.
constexpr long long kRedrawUs = 100000;
// The drawn line stays within an 80-column terminal so that \r reaches its start.
constexpr size_t kColumns = 79;

long long now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct View {
    long long started_us = 0;
    long long progress_from_us = -1; // when the first progress figure came
    unsigned long long done = 0;
    unsigned long long total = 0;
    std::string latest;   // the last progress line, without its line feed
    bool drawn = true;    // `latest` is what the terminal shows
    bool line_open = false;
    size_t width = 0;     // of the line the terminal shows, for blanking its rest
    long long drawn_us = 0;
};

View g_view;

bool is_progress(const char* format)
{
    for (const char* progress : kProgressFormats)
        if (std::strcmp(format, progress) == 0)
            return true;
    return false;
}

std::string clock_text(long long us)
{
    const long long seconds = us / 1000000;
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
    return text;
}

std::string status_text(long long now)
{
    std::string status = "  [";
    if (g_view.total > 0) {
        const unsigned long long done = g_view.done < g_view.total ? g_view.done : g_view.total;
        status += std::to_string(done * 100 / g_view.total) + "%, ";
    }
    status += clock_text(now - g_view.started_us) + " elapsed";
    if (g_view.total > 0 && g_view.done > 0 && g_view.done < g_view.total) {
        const double spent = double(now - g_view.progress_from_us);
        const double left = spent * double(g_view.total - g_view.done) / double(g_view.done);
        status += ", " + clock_text((long long)left) + " left";
    }
    return status + "]";
}

void draw(const std::string& text)
{
    const long long now = now_us();
    const std::string status = status_text(now);
    std::string line = "\r";
    line += text.substr(0, kColumns > status.size() ? kColumns - status.size() : 0);
    line += status;
    const size_t width = line.size() - 1;
    if (width < g_view.width)
        line.append(g_view.width - width, ' ');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    g_view.width = width;
    g_view.line_open = true;
    g_view.drawn_us = now;
}

void draw_latest()
{
    if (!g_view.drawn) {
        draw(g_view.latest);
        g_view.drawn = true;
    }
}

} // namespace

bool terminal_view_wanted()
{
    if (std::getenv("ZEVIREZ_PLAIN") != nullptr)
        return false;
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::strcmp(term, "dumb") == 0)
        return false;
#ifdef _WIN32
    // A console, not a file or pipe (where _isatty would also say yes for NUL).
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
#else
    return isatty(STDOUT_FILENO) == 1;
#endif
}

void terminal_view_start()
{
    g_view.started_us = now_us();
    // Also when a run ends inside a command: the shell's prompt starts on a line of its own.
    std::atexit(terminal_view_end_line);
}

void terminal_view_log(const char* format, va_list args)
{
    char buffer[1024];
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    if (length < 0)
        return;
    std::string text;
    if (size_t(length) < sizeof buffer) {
        text.assign(buffer, size_t(length));
    } else {
        text.resize(size_t(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.pop_back();
    }
    if (is_progress(format)) {
        text.pop_back(); // its line feed
        g_view.latest = std::move(text);
        g_view.drawn = false;
        if (!g_view.line_open || now_us() - g_view.drawn_us >= kRedrawUs)
            draw_latest();
        return;
    }
    terminal_view_end_line();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void terminal_view_before_wait()
{
    if (g_view.line_open)
        draw_latest();
}

void terminal_view_end_line()
{
    if (!g_view.line_open)
        return;
    draw_latest();
    std::fputc('\n', stdout);
    std::fflush(stdout);
    g_view.line_open = false;
    g_view.width = 0;
}

void terminal_view_progress(unsigned long long done, unsigned long long total)
{
    if (g_view.progress_from_us < 0)
        g_view.progress_from_us = now_us();
    g_view.done = done;
    g_view.total = total;
    // Drawn again with the new figure at the latest when the line ends.
    if (g_view.line_open)
        g_view.drawn = false;
}

void terminal_view_retry(int attempt, int attempts)
{
    char text[64];
    std::snprintf(text, sizeof text, "no answer, attempt %d of %d", attempt, attempts);
    draw(text);
    // The next progress line draws over it.
    g_view.drawn = true;
}
