#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

// fopen for the files named on the command line ("r", "rb" or "wb"), except
// that it never waits: a named pipe without a writer reads as empty, one
// without a reader cannot be opened for writing (ENXIO). A directory cannot be
// opened (EISDIR), on every platform alike.
std::FILE* file_open(const char* path, const char* mode);

// The size of the regular file open in `file`; -1 for anything else.
int64_t file_size(std::FILE* file);

// getc without taking the stream's lock for each character: the file is read
// by one thread only.
inline int file_getc_unlocked(std::FILE* file)
{
#ifdef _WIN32
    return _getc_nolock(file);
#else
    return getc_unlocked(file);
#endif
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
// A file closed when it goes out of scope.
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;
