#pragma once

#include <cstdarg>
#include <cstddef>

// The console's own printf for the conversions its lines use: %d, %u, %x, %X
// and %c with an optional 0 flag and width, %s and %%. Writes at most `cap`
// bytes to `out` (no terminator) and returns how many, or -1 when the format
// holds anything else or the text does not fit; the caller then formats with
// vfprintf. Progress lines cost a good part of a fast exchange in vfprintf.
int console_format(char* out, size_t cap, const char* format, va_list args);
