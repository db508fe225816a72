#pragma once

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
