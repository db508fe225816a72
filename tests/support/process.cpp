/*
 * Starts child processes for tests and collects their exit status, output and run time, and
 * locates the built programs from build-time macros. Environment variables can put a Windows build
 * of the tool in place of the Linux one. run_process forks, points the child's stdin at /dev/null,
 * and reads its stdout and stderr pipes together through drain_pipes. run_tool_build adds the
 * wrapper and undoes Windows line endings. Small file helpers and a self-removing temporary
 * directory complete it.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

namespace testing_support {

RunResult run_process(const std::vector<std::string>& argv, const std::string& working_dir)
{
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        throw std::runtime_error("pipe failed");
    // The clock starts before fork, so seconds include the child's start-up and exit.
    auto started = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, 0);
        close(out_pipe[0]);
        close(err_pipe[0]);
        if (!working_dir.empty() && chdir(working_dir.c_str()) != 0)
            _exit(126);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent must close its write ends, or its reads would never reach end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    RunResult result;
    // Stream 0 is stdout and stream 1 is stderr, matching drain_pipes' order.
    drain_pipes(out_pipe[0], err_pipe[0], [&](int stream, const char* data, size_t length) {
        (stream == 0 ? result.out : result.err).append(data, length);
    });
    int wstatus = 0;
    // The child is reaped only after both pipes reach end of file, so a descendant that keeps the
    // pipes open keeps this call waiting.
    waitpid(child, &wstatus, 0);
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // For example, exit(3) gives 3, and death by SIGKILL gives -9.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
    return result;
}

// Another build of the tool may stand in for the Linux one: ZEVIREZ_TEST_TOOL
// names it and ZEVIREZ_TEST_TOOL_WRAPPER the path of the program that starts it
// (zevirez.exe under wine).
std::string tool_path()
{
    const char* other = std::getenv("ZEVIREZ_TEST_TOOL");
    // An empty variable counts as unset.
    return other != nullptr && *other != '\0' ? other : ZEVIREZ_TOOL_PATH;
}

namespace {

bool is_windows_build(const std::string& path)
{
    // Only paths longer than four bytes that end in ".exe" count; ".exe" alone does not.
    return path.size() > 4 && path.compare(path.size() - 4, 4, ".exe") == 0;
}

std::vector<std::string> wrapped(const std::string& path)
{
    std::vector<std::string> argv;
    const char* wrapper = std::getenv("ZEVIREZ_TEST_TOOL_WRAPPER");
    // The wrapper is prepended only for an .exe path when the variable is set; otherwise the path
    // itself is executed.
    if (is_windows_build(path) && wrapper != nullptr && *wrapper != '\0')
        argv.push_back(wrapper);
    argv.push_back(path);
    return argv;
}

// The Windows runtime writes "\r\n" for every "\n" of a text-mode stream.
// Undoing exactly that gives back the bytes the program printed; a bare "\n"
// means its output was not Windows text.
std::string from_windows_text(const std::string& text)
{
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        // For "\r\n" the \r is dropped here and the \n kept on the next pass, while a lone \r is
        // kept. For example, "a\r\nb\n" gives "a\nb\n" and reports the bare \n at byte 4.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            ADD_FAILURE() << "bare line feed at byte " << i << " of Windows output";
        bytes.push_back(text[i]);
    }
    return bytes;
}

} // namespace

bool tool_is_windows() { return is_windows_build(tool_path()); }

std::string sim_path() { return ZEVIREZ_SIM_PATH; }
std::string pack_path() { return ZEVIREZ_PACK_PATH; }
std::string source_dir() { return ZEVIREZ_SOURCE_DIR; }

RunResult run_tool_build(const std::string& path, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = wrapped(path);
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult result = run_process(argv);
    // Conversion follows the path, not the wrapper, so an .exe run without a wrapper is still
    // converted.
    if (is_windows_build(path)) {
        result.out = from_windows_text(result.out);
        result.err = from_windows_text(result.err);
    }
    return result;
}

RunResult run_tool(const std::vector<std::string>& args) { return run_tool_build(tool_path(), args); }

void trust_ca_in_windows(const std::string& ca_pem)
{
    const char* helper = std::getenv("ZEVIREZ_TEST_TRUST_CA");
    // Records a nonfatal failure and returns, so the test goes on but is marked failed.
    if (helper == nullptr || *helper == '\0') {
        ADD_FAILURE() << "ZEVIREZ_TEST_TRUST_CA names no trust_ca.exe";
        return;
    }
    // The helper is started through the same wrapper when it is an .exe.
    std::vector<std::string> argv = wrapped(helper);
    argv.push_back(ca_pem);
    const RunResult r = run_process(argv);
    EXPECT_EQ(r.status, 0) << "trust_ca " << ca_pem << ": " << r.err;
}

void drain_pipes(int out_fd, int err_fd,
                 const std::function<void(int stream, const char* data, size_t length)>& sink)
{
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = 2;
    char buffer[65536];
    // poll waits without a timeout, and the loop ends only when both streams are closed.
    while (open_count > 0) {
        // A failed poll, for example one interrupted by a signal, is simply retried.
        if (poll(fds, 2, -1) < 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // Hang-up and error events are read too: read then returns 0 or -1 and the descriptor
            // is closed. A closed slot holds -1, which poll also ignores.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            // End of file or a read error closes that stream, and sink never sees it.
            if (got <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            } else {
                sink(i, buffer, size_t(got));
            }
        }
    }
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // "a\nb" gives {"a","b"}, "a\n" gives {"a"} with no empty last line, "a\n\nb" keeps the empty
    // middle line, and "" gives no lines.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TempDir::TempDir()
{
    // mkdtemp replaces the XXXXXX in the string's own buffer, so pattern then holds the created
    // path.
    std::string pattern = std::filesystem::temp_directory_path() / "zevirez-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // Gives the owner full rights on the top directory again so remove_all can enter it; errors
    // are ignored so the destructor does not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> directory_listing(const std::string& dir)
{
    std::vector<std::string> names;
    // Throws if the directory cannot be read. directory_iterator gives no fixed order, hence the
    // sort.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<unsigned char> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as no bytes.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void write_file(const std::string& path, const std::string& text)
{
    write_file(path, std::vector<unsigned char>(text.begin(), text.end()));
}

} // namespace testing_support
