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
// A file that could not be opened for the command: the fixed line and the
// hint, for the reason in errno.
void console_open_error(const char* path);

// A line that only tells how a step goes (an exchange's result, a chunk
// written): piped, exactly as console_log; on a terminal the next such line
// draws over it, and the view shows the step's name instead.
void console_detail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The short name of the step that runs now ("writing bank 9"), for the
// terminal view and the retry lines.
void console_step(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The command's work, in bytes, for the terminal view's percentage and time
// left. console_work() declares the work of what follows (adding to what was
// declared before); console_work_done() counts bytes of it as done, after
// each answered exchange.
void console_work(uint64_t total);
void console_work_done(uint64_t bytes);
// The work that follows is a part of the command's: `share` of `whole`,
// after `before` of it (a package's sections, by their size). Its count of
// bytes starts again.
void console_work_part(uint64_t before, uint64_t share, uint64_t whole);

// A request goes out again after no answer came: the terminal view says so
// while the attempt waits, and a log (standard error, not a terminal) gets a
// line naming the target and the step. `attempts` 0: no fixed last attempt.
void console_retry(int attempt, int attempts);
// Requests sent again so far in this run.
int console_retries();

// The target named in retry lines.
void console_set_target(const char* target);

// What the command did, for its closing line ("12 banks written and
// verified"); parts of a command add theirs in turn.
void console_summary(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The parts joined with "; ", or empty.
const char* console_summary_text();

// Whether the terminal view is on: standard output is a terminal, TERM is
// not "dumb" and ZEVIREZ_PLAIN is unset. Decided by console_start().
bool console_is_terminal();
