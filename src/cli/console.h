#pragma once

// Progress and error lines on standard output. Formats like printf and adds
// nothing; every line reaches a pipe at once, in order with standard error.
void console_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
