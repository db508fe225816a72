/*
 * Gives a dump an output that receives the whole dump or stays as it was. dump_output_open writes
 * an existing non-regular path directly, and for a regular or new path opens a fresh temporary
 * file beside the final one. dump_output_commit writes the data, copies any replaced file's
 * permissions and renames the temporary file over the final path, removing it on failure.
 * dump_output_abandon closes and removes it instead. dump_output_open must come first, then either
 * commit or abandon.
 */
#include "fpga/dump_output.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "cli/file_open.h"

namespace fs = std::filesystem;

namespace {

constexpr int kTempNameTries = 100;

// A file of our own beside the output, never one that is already there
// (one a crashed run left behind included).
std::FILE* create_temp(const std::string& final_path, std::string& temp_path)
{
    for (int i = 0; i < kTempNameTries; ++i) {
        // The names tried are path.tmp, then path.tmp1 up to path.tmp99.
        std::string name = final_path + ".tmp" + (i == 0 ? "" : std::to_string(i));
        std::error_code ec;
        // symlink_status is used so that a link under that name, even a dangling one, counts as
        // taken.
        if (fs::exists(fs::symlink_status(name, ec)))
            continue;
        std::FILE* file = std::fopen(name.c_str(), "wb");
        if (file)
            temp_path = name;
        return file;
    }
    // When every name is taken, the failure is reported as EEXIST.
    errno = EEXIST;
    return nullptr;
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
    output.file = create_temp(final_path, output.temp_path);
    return output.file != nullptr;
}

bool dump_output_commit(DumpOutput& output, const uint8_t* data, size_t length)
{
    bool ok = std::fwrite(data, 1, length, output.file) == length;
    // The file is closed even after a short write, so the handle is released either way.
    ok = std::fclose(output.file) == 0 && ok;
    output.file = nullptr;
    // When writing directly, there is no temporary file to rename.
    if (output.temp_path.empty())
        return ok;
    std::error_code ec;
    if (ok && output.replaces_existing)
        fs::permissions(output.temp_path, fs::status(output.final_path, ec).permissions(), ec);
    if (ok) {
        fs::rename(output.temp_path, output.final_path, ec);
        ok = !ec;
    }
    if (!ok)
        std::remove(output.temp_path.c_str());
    return ok;
}

void dump_output_abandon(DumpOutput& output)
{
    if (output.file)
        std::fclose(output.file);
    output.file = nullptr;
    if (!output.temp_path.empty())
        std::remove(output.temp_path.c_str());
}
