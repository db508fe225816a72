#pragma once

#include <cstdint>
#include <cstdio>

// fopen for the files named on the command line ("r", "rb" or "wb"), except
// that it never waits: a named pipe without a writer reads as empty, one
// without a reader cannot be opened for writing (ENXIO). A directory cannot be
// opened (EISDIR), on every platform alike.
std::FILE* file_open(const char* path, const char* mode);

// The size of the regular file open in `file`; -1 for anything else.
int64_t file_size(std::FILE* file);
