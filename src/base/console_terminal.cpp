#include "base/console_terminal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/terminal_width.h"

namespace {

// Redrawing more often than this only costs the terminal's time.
constexpr long long kRedrawUs = 100000;
// Where the terminal cannot tell its width.
constexpr int kDefaultColumns = 80;
// A time left above the running countdown is shown only once it has stayed
// above it this long: one slow exchange does not make the figure climb.
constexpr long long kLeftRiseUs = 3000000;
// No time left is shown before the work has run this long.
constexpr long long kRateAfterUs = 1000000;

long long now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct View {
    long long started_us = 0;
    long long progress_from_us = -1; // when the first work was declared
    // The command's work: the part now running (bytes of `total` done) is
    // `share` of `whole`, after `before` of it.
    unsigned long long done = 0;
    unsigned long long total = 0;
    unsigned long long before = 0;
    unsigned long long share = 1;
    unsigned long long whole = 1;
    std::string step;     // what the caller says runs now
    std::string latest;   // the last detail line, without its line feed, where no step is named
    bool drawn = true;    // the terminal shows the latest state
    bool line_open = false;
    size_t width = 0;     // of the line the terminal shows, for blanking its rest
    long long drawn_us = 0;
    // The time left as last shown, counting down from then.
    long long left_us = -1;
    long long left_at_us = 0;
    long long left_above_since_us = -1;
};

View g_view;

// The share of the command's work done, in [0, 1]; negative while nothing is declared.
double fraction_done()
{
    if (g_view.total == 0)
        return g_view.before > 0 ? double(g_view.before) / double(g_view.whole) : -1.0;
    const unsigned long long done = g_view.done < g_view.total ? g_view.done : g_view.total;
    return (double(g_view.before) + double(g_view.share) * double(done) / double(g_view.total)) /
           double(g_view.whole);
}

std::string clock_text(long long us)
{
    const long long seconds = us / 1000000;
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
    return text;
}

// From the rate so far; it counts down between estimates and climbs only
// when the estimates have stayed above the countdown for a while.
long long time_left(long long now, double fraction)
{
    const double spent = double(now - g_view.progress_from_us);
    const long long estimate = (long long)(spent * (1.0 - fraction) / fraction);
    const long long countdown =
        g_view.left_us < 0 ? -1 : std::max(0LL, g_view.left_us - (now - g_view.left_at_us));
    if (countdown < 0 || estimate <= countdown) {
        g_view.left_above_since_us = -1;
    } else {
        if (g_view.left_above_since_us < 0)
            g_view.left_above_since_us = now;
        if (now - g_view.left_above_since_us < kLeftRiseUs)
            return countdown;
        g_view.left_above_since_us = -1;
    }
    g_view.left_us = estimate;
    g_view.left_at_us = now;
    return estimate;
}

std::string status_text(long long now, bool words)
{
    std::string status;
    const double fraction = fraction_done();
    if (fraction >= 0) {
        // Tenths: on a slow link the figure still moves with every exchange.
        char percent[16];
        std::snprintf(percent, sizeof percent, "%.1f%%", double(int(fraction * 1000)) / 10);
        status += std::string(percent) + (words ? ", " : " ");
    }
    status += clock_text(now - g_view.started_us) + (words ? " elapsed" : "");
    // A rate needs some time to be one.
    if (fraction > 0 && fraction < 1 && now - g_view.progress_from_us >= kRateAfterUs)
        status += (words ? ", " : " ") + clock_text(time_left(now, fraction)) + " left";
    return status;
}

int columns()
{
    const int columns = terminal_columns();
    return columns > 0 ? columns : kDefaultColumns;
}

// The text, then the figures in brackets, within the terminal's width (less
// one column, so that the cursor never wraps and \r reaches the line's start):
// the text gives way first, then the words around the figures.
void draw(const std::string& text)
{
    const long long now = now_us();
    const size_t room = size_t(columns() - 1);
    std::string status = "  [" + status_text(now, true) + "]";
    if (status.size() + 8 > room)
        status = " [" + status_text(now, false) + "]";
    std::string line = "\r";
    if (status.size() < room)
        line += text.substr(0, room - status.size());
    line += status.substr(0, room);
    const size_t width = line.size() - 1;
    if (width < g_view.width)
        line.append(g_view.width - width, ' ');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    g_view.width = width;
    g_view.line_open = true;
    g_view.drawn_us = now;
}

const std::string& shown_text() { return g_view.step.empty() ? g_view.latest : g_view.step; }

void draw_latest()
{
    if (!g_view.drawn) {
        draw(shown_text());
        g_view.drawn = true;
    }
}

// Something changed: drawn at once if the last drawing is old enough,
// otherwise at the latest before the next wait or when the line ends.
void changed()
{
    g_view.drawn = false;
    if (g_view.line_open && now_us() - g_view.drawn_us >= kRedrawUs)
        draw_latest();
}

void work_started()
{
    if (g_view.progress_from_us < 0)
        g_view.progress_from_us = now_us();
}

} // namespace

bool terminal_view_wanted()
{
    if (std::getenv("ZEVIREZ_PLAIN") != nullptr)
        return false;
    const char* term = std::getenv("TERM");
    return term == nullptr || std::strcmp(term, "dumb") != 0;
}

void terminal_view_start()
{
    g_view.started_us = now_us();
    // Also when a run ends inside a command: the shell's prompt starts on a line of its own.
    std::atexit(terminal_view_end_line);
}

void terminal_view_log(bool detail, const char* format, va_list args)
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
    if (detail) {
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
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

void terminal_view_step(const char* name)
{
    g_view.step = name;
    changed();
}

void terminal_view_work(unsigned long long total)
{
    work_started();
    g_view.total += total;
    changed();
}

void terminal_view_work_done(unsigned long long bytes)
{
    g_view.done += bytes;
    changed();
}

void terminal_view_work_part(unsigned long long before, unsigned long long share,
                             unsigned long long whole)
{
    work_started();
    g_view.before = before;
    g_view.share = share;
    g_view.whole = whole > 0 ? whole : 1;
    g_view.done = 0;
    g_view.total = 0;
    changed();
}

void terminal_view_retry(int attempt, int attempts)
{
    char text[64];
    if (attempts > 0)
        std::snprintf(text, sizeof text, "no answer, attempt %d of %d", attempt, attempts);
    else
        std::snprintf(text, sizeof text, "no answer, attempt %d", attempt);
    draw(text);
    // The next progress line draws over it.
    g_view.drawn = true;
}
