#pragma once

#include <cstdint>

// Progress and error lines on standard output. Formats like printf and adds
// nothing; every line reaches a pipe before the tool blocks, within
// milliseconds, and in order with standard error. Once standard output
// refuses a write, nothing more is written to it.
void console_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Called by the program before anything is written to standard output.
void console_start();

// A run of exchanges would cost a console write per reply if every line went
// out by itself. Within a batch, lines are held, but never for longer than a
// few milliseconds, never while the tool sleeps or waits longer than that
// (callers say so with console_before_wait()), and never past the outermost
// batch's end.
// Batches must not enclose code that writes to standard error.
struct ConsoleBatch {
    ConsoleBatch();
    ~ConsoleBatch();
    ConsoleBatch(const ConsoleBatch&) = delete;
    ConsoleBatch& operator=(const ConsoleBatch&) = delete;
};

// Writes out what is held; the tool is about to block or sleep.
void console_before_wait();

// ---- For a person at a terminal -------------------------------------------
// Standard output's lines are read by scripts; what follows adds to them
// without changing them.

// A hint on standard error, after everything standard output holds so far.
void console_hint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A hint naming a file that could not be opened, with the system's reason
// (an errno value).
void console_file_hint(const char* path, int error);

// How far the command's main work is, in units of its own (bytes, banks);
// the terminal view shows it as a percentage with the time left.
void console_progress(uint64_t done, uint64_t total);

// A request goes out again after no answer came: the terminal view says so
// while the attempt waits.
void console_retry(int attempt, int attempts);

// Whether the terminal view is on: standard output is a terminal, TERM is
// not "dumb" and ZEVIREZ_PLAIN is unset. Decided by console_start().
bool console_is_terminal();
