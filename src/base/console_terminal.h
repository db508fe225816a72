#pragma once

#include <cstdarg>

// The terminal view of the console: the lines callers mark as details are
// drawn over one another on one line that names the step, with the command's
// percentage and times. Only console.cpp uses it.

// Whether a person at the terminal standard output shows on wants the view.
bool terminal_view_wanted();
// Sets the view up; from then on console_log hands every line to it.
void terminal_view_start();
void terminal_view_log(bool detail, const char* format, va_list args);
// Draws what is not drawn yet; the tool is about to wait.
void terminal_view_before_wait();
// Ends the progress line, if one is open, so that other text starts on a line of its own.
void terminal_view_end_line();
void terminal_view_step(const char* name);
void terminal_view_work(unsigned long long total);
void terminal_view_work_done(unsigned long long bytes);
void terminal_view_work_part(unsigned long long before, unsigned long long share,
                             unsigned long long whole);
void terminal_view_retry(int attempt, int attempts);
