#pragma once

#include <cstdarg>

// The terminal view of the console: progress lines drawn over one another on
// one line with the command's percentage and times. Only console.cpp uses it.

// Whether standard output is a terminal that gets the view.
bool terminal_view_wanted();
// Sets the view up; from then on console_log hands every line to it.
void terminal_view_start();
void terminal_view_log(const char* format, va_list args);
// Draws what is not drawn yet; the tool is about to wait.
void terminal_view_before_wait();
// Ends the progress line, if one is open, so that other text starts on a line of its own.
void terminal_view_end_line();
void terminal_view_progress(unsigned long long done, unsigned long long total);
void terminal_view_retry(int attempt, int attempts);
