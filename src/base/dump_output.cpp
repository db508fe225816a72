#include "base/dump_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "base/console.h"
#include "base/dump_temp.h"
#include "base/file_open.h"
#include "base/process_guard.h"

namespace fs = std::filesystem;

namespace {

constexpr int kTempNameTries = 100;

// A name beside the output that nothing has yet (a leftover of a crashed
// run included): the plain ones first, then random ones past any number of
// leftovers. Empty when there is none.
std::string free_temp_name(const std::string& final_path)
{
    std::random_device random;
    for (int i = 0; i < 2 * kTempNameTries; ++i) {
        std::string name = final_path + ".tmp";
        if (i >= kTempNameTries) {
            // Appended apart: GCC 12 at -O3 warns falsely on "-" + to_string().
            name += '-';
            name += std::to_string(random());
        } else if (i != 0) {
            name += std::to_string(i);
        }
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(name, ec)))
            return name;
    }
    errno = EEXIST;
    return {};
}

// A named file of our own beside the output, removed again if the run is
// interrupted.
std::FILE* create_temp(const std::string& final_path, std::string& temp_path)
{
    const std::string name = free_temp_name(final_path);
    if (name.empty())
        return nullptr;
    std::FILE* file = std::fopen(name.c_str(), "wb");
    if (file) {
        temp_path = name;
        process_guard_temp_file(name.c_str());
    }
    return file;
}

void remove_temp(DumpOutput& output)
{
    if (output.temp_path.empty())
        return;
    const int error = errno;
    process_guard_temp_file(nullptr);
    std::remove(output.temp_path.c_str());
    output.temp_path.clear();
    errno = error;
}

std::string directory_of(const std::string& path)
{
    const fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

// Puts the unnamed file in place: under the output's name directly, or, to
// replace a file, under a temporary name first.
bool place_unnamed(DumpOutput& output)
{
    if (!output.replaces_existing)
        return unnamed_temp_link(output.file, output.final_path);
    const std::string name = free_temp_name(output.final_path);
    if (name.empty())
        return false;
    process_guard_temp_file(name.c_str());
    if (!unnamed_temp_link(output.file, name)) {
        process_guard_temp_file(nullptr);
        return false;
    }
    output.temp_path = name;
    return true;
}

} // namespace

bool dump_output_open(const char* path, DumpOutput& output)
{
    output = DumpOutput{};
    if (*path == '\0') {
        errno = ENOENT;
        return false;
    }
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    std::string final_path = path;
    if (fs::exists(status)) {
        if (!fs::is_regular_file(status)) {
            output.file = file_open(path, "wb");
            return output.file != nullptr;
        }
        // Refused if writing in place would be refused; appending changes nothing.
        std::FILE* probe = std::fopen(path, "ab");
        if (!probe)
            return false;
        std::fclose(probe);
        // Through a link to the file it names: the link itself stays.
        final_path = fs::canonical(path, ec).string();
        if (ec) {
            errno = ec.value();
            return false;
        }
        output.replaces_existing = true;
    }
    output.final_path = final_path;
    output.file = unnamed_temp_open(directory_of(final_path));
    if (output.file) {
        output.unnamed = true;
        return true;
    }
    output.file = create_temp(final_path, output.temp_path);
    if (output.file == nullptr && output.replaces_existing && (errno == EACCES || errno == EPERM)) {
        // A directory that takes no new file: the file itself, at the end.
        output.in_place = true;
        return true;
    }
    return output.file != nullptr;
}

bool dump_output_commit(DumpOutput& output, const uint8_t* data, size_t length)
{
    if (output.in_place && (output.file = file_open(output.final_path.c_str(), "wb")) == nullptr)
        return false;
    // The first failure's reason is the one reported.
    int error = 0;
    bool ok = std::fwrite(data, 1, length, output.file) == length;
    if (!ok)
        error = errno;
    if (ok && std::fflush(output.file) != 0) {
        ok = false;
        error = errno;
    }
    if (ok && output.unnamed && !place_unnamed(output)) {
        ok = false;
        error = errno;
    }
    if (std::fclose(output.file) != 0 && ok) {
        ok = false;
        error = errno;
    }
    output.file = nullptr;
    if (output.temp_path.empty()) {
        errno = error;
        return ok;
    }
    std::error_code ec;
    if (ok && output.replaces_existing)
        fs::permissions(output.temp_path, fs::status(output.final_path, ec).permissions(), ec);
    if (ok) {
        fs::rename(output.temp_path, output.final_path, ec);
        ok = !ec;
        error = ec.value();
    }
    if (ok) {
        process_guard_temp_file(nullptr);
        output.temp_path.clear();
    } else {
        errno = error;
        remove_temp(output);
    }
    return ok;
}

void dump_output_abandon(DumpOutput& output)
{
    if (output.file)
        std::fclose(output.file);
    output.file = nullptr;
    remove_temp(output);
}

bool dump_output_open_reported(const char* path, DumpOutput& output)
{
    if (dump_output_open(path, output))
        return true;
    console_open_error(path);
    return false;
}

bool dump_output_commit_reported(DumpOutput& output, const uint8_t* data, size_t length)
{
    if (dump_output_commit(output, data, length))
        return true;
    const int error = errno;
    console_log("Error writing file\n");
    console_hint("Error writing file: %s\n", std::strerror(error));
    return false;
}
