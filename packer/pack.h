#pragma once

#include <string>
#include <vector>

// One section to write: a four-character tag and the file whose bytes it carries.
struct SectionInput {
    std::string tag;
    std::string path;
};

// Writes the package; 0 on success, 1 after a message on standard error.
int pack_write(const std::string& out_path, const std::vector<SectionInput>& sections);

// Describes a package on standard output; 0 when the tool would accept it and
// every section unpacks, else 1.
int pack_info(const std::string& path);

// Reads a whole file; false when it cannot.
bool read_whole_file(const std::string& path, std::vector<unsigned char>& bytes);

// Empty when the tool's HEX loader takes `text`; else where and why it does
// not ("line 7: Data out of bounds").
std::string hex_refusal(const std::vector<unsigned char>& text);
