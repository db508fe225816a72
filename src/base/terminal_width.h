#pragma once

#include <cstdio>

// Whether `stream` shows on a terminal or console, not a file, pipe or the
// null device.
bool is_terminal(std::FILE* stream);

// Columns of the terminal or console that standard output shows on; 0 when
// it cannot tell.
int terminal_columns();
