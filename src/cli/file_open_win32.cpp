#include "cli/file_open.h"

// Windows refuses to open a directory and has no FIFOs in its file system.
std::FILE* file_open(const char* path, const char* mode) { return std::fopen(path, mode); }
