#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct RunResult {
    int status = -1000; // exit status as the shell sees it (0..255), or -signal
    std::string out;
    std::string err;
    double seconds = 0;
};

// Runs a program to its end with the given arguments (argv[0] is the path).
RunResult run_process(const std::vector<std::string>& argv, const std::string& working_dir = "");

// The built programs.
std::string tool_path();
std::string sim_path();
std::string pack_path();
std::string source_dir();

RunResult run_tool(const std::vector<std::string>& args);

std::vector<std::string> split_lines(const std::string& text);

// A fresh temporary directory, removed with its contents by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::vector<unsigned char> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<unsigned char>& bytes);
void write_file(const std::string& path, const std::string& text);

} // namespace testing_support
