#pragma once

#include <cstdint>
#include <cstdio>

enum class PackageOpen { opened, cannot_open, cannot_measure };

// Opens a package file for binary reading and measures it. Only a regular
// file can be measured: a directory cannot be opened, and a pipe or a device
// has no size. Never blocks on a FIFO without a writer.
PackageOpen package_file_open(const char* path, std::FILE*& stream, int64_t& size);
