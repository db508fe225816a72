#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// The file a dump goes to, written whole or not at all: a regular file is
// replaced only once a complete dump stands in a temporary file beside it.
// Devices and pipes have nothing to lose and are written directly.
struct DumpOutput {
    std::FILE* file = nullptr;
    std::string temp_path; // empty when writing directly
    std::string final_path;
    bool replaces_existing = false;
};

// Checks that `path` can be written as it would be in place and prepares the
// temporary file. False with errno set when it cannot; nothing is changed then.
bool dump_output_open(const char* path, DumpOutput& output);
// Writes the bytes with one write and puts them in place. False when anything
// fell short; the output path then holds what it held before.
bool dump_output_commit(DumpOutput& output, const uint8_t* data, size_t length);
// Gives up: the temporary file goes, the output path is left as it was.
void dump_output_abandon(DumpOutput& output);
