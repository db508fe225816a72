#pragma once

#include <cstdio>

// fopen for the files named on the command line ("r", "rb" or "wb"), except
// that it never waits: a named pipe without a writer reads as empty, one
// without a reader cannot be opened for writing (ENXIO). A directory cannot be
// opened (EISDIR), on every platform alike.
std::FILE* file_open(const char* path, const char* mode);
