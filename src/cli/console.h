#pragma once

// Progress and error lines on standard output. Formats like printf and adds
// nothing; every line reaches a pipe at once, in order with standard error.
void console_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Within a batch, lines may wait in the buffer for the next request to go
// out, so that a run of exchanges costs one write each, made while the
// controller works: the exchange calls console_before_wait() before every
// wait, and the outermost batch's end writes the rest. No line is thus held
// while the tool waits, and none is held past code that writes to standard
// error, as long as batches enclose no such code.
struct ConsoleBatch {
    ConsoleBatch();
    ~ConsoleBatch();
    ConsoleBatch(const ConsoleBatch&) = delete;
    ConsoleBatch& operator=(const ConsoleBatch&) = delete;
};

// Writes out what waits in the buffer; the tool is about to block.
void console_before_wait();
