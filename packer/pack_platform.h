#pragma once

#include <cstdio>
#include <string>

// Whether both paths name one existing file, by whatever path (a symbolic or
// hard link, another spelling).
bool same_file(const std::string& a, const std::string& b);

// Puts the file `from` in the place of `to`, which may exist. False with
// errno set when it cannot.
bool replace_file(const std::string& from, const std::string& to);

// A file for scratch data that goes away when it is closed, or null.
std::FILE* scratch_file();
