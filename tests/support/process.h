#pragma once

#include <cstddef>
#include <functional>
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
// True when the tool under test is the Windows build (run through a wrapper).
bool tool_is_windows();
std::string sim_path();
std::string pack_path();
std::string source_dir();

RunResult run_tool(const std::vector<std::string>& args);
// Runs the given build of the tool. A Windows build (.exe) is started through
// ZEVIREZ_TEST_TOOL_WRAPPER, and its text output is turned back into the bytes
// it printed.
RunResult run_tool_build(const std::string& path, const std::vector<std::string>& args);
// Windows builds trust the system store, not a CA file: adds `ca_pem` to the
// wine prefix's root store through the helper named by ZEVIREZ_TEST_TRUST_CA.
void trust_ca_in_windows(const std::string& ca_pem);

std::vector<std::string> split_lines(const std::string& text);

// Reads a child's stdout (stream 0) and stderr (stream 1) pipes to their end,
// handing each chunk to `sink`, and closes them; the child never blocks on a full pipe.
void drain_pipes(int out_fd, int err_fd,
                 const std::function<void(int stream, const char* data, size_t length)>& sink);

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
// The names in a directory, sorted.
std::vector<std::string> directory_listing(const std::string& dir);
void write_file(const std::string& path, const std::vector<unsigned char>& bytes);
void write_file(const std::string& path, const std::string& text);

} // namespace testing_support
