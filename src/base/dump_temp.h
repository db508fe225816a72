#pragma once

#include <cstdio>
#include <string>

// A temporary file without a name: nothing is left of it when the process
// ends before it is given one, however it ends.

// Opened for writing in `directory`; null (errno set) where the system or
// the file system has no such files.
std::FILE* unnamed_temp_open(const std::string& directory);
// Gives the file `name`, which must not exist yet. False, errno set, when
// it cannot.
bool unnamed_temp_link(std::FILE* file, const std::string& name);
