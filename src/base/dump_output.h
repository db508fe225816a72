#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// The file a dump goes to, written whole or not at all: a regular file is
// replaced only once a complete dump stands in a temporary file beside it,
// one without a name where the system allows it. Devices and pipes have
// nothing to lose and are written directly; so is an existing file whose
// directory cannot take a temporary one, once the dump is complete.
struct DumpOutput {
    std::FILE* file = nullptr; // null until the commit when writing in place
    std::string temp_path;     // the named temporary file, if any
    std::string final_path;
    bool replaces_existing = false;
    bool unnamed = false;  // `file` has no name until the commit
    bool in_place = false; // the existing file is written over at the commit
};

// Checks that `path` can be written as it would be in place and prepares the
// temporary file. False with errno set when it cannot; nothing is changed then.
bool dump_output_open(const char* path, DumpOutput& output);
// Writes the bytes with one write and puts them in place. False, errno set,
// when anything fell short; the output path then holds what it held before
// (unless written in place).
bool dump_output_commit(DumpOutput& output, const uint8_t* data, size_t length);
// Gives up: the temporary file goes, the output path is left as it was.
void dump_output_abandon(DumpOutput& output);

// dump_output_open for the commands: a refusal is reported on standard error
// ("Error opening file!" and the system's reason) with a hint.
bool dump_output_open_reported(const char* path, DumpOutput& output);
// dump_output_commit for the commands: a failure prints "Error writing file",
// and the reason on standard error. Lost data is a failure, never a finished dump.
bool dump_output_commit_reported(DumpOutput& output, const uint8_t* data, size_t length);
