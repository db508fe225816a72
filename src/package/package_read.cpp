#include "package/package_read.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/console.h"
#include "base/file_open.h"
#include "package/package_format.h"

namespace {

// Reads the whole file and checks its header: the package that may be
// applied, or null after the failure message.
HeapBytes read_and_check(std::FILE* stream, int64_t size)
{
    HeapBytes package;
    // malloc(0) may give null; an empty file still reaches the format check.
    if (uint64_t(size) < SIZE_MAX)
        package.reset(static_cast<uint8_t*>(std::malloc(size > 0 ? size_t(size) : 1)));
    if (!package) {
        console_log("Could not allocate scratch space\n");
        return nullptr;
    }
    if (std::fread(package.get(), 1, size_t(size), stream) != size_t(size)) {
        console_log("Error reading file\n");
        return nullptr;
    }
    if (!package_check_reported(package.get(), uint64_t(size)))
        return nullptr;
    return package;
}

} // namespace

HeapBytes package_read(const char* path, uint64_t& size)
{
    // Only a regular file can be measured: a directory cannot be opened, and
    // a pipe or a device has no size.
    UniqueFile stream(file_open(path, "rb"));
    if (!stream) {
        const int error = errno;
        console_log("Error opening file for reading\n");
        console_file_hint(path, error);
        return nullptr;
    }
    const int64_t file_length = file_size(stream.get());
    if (file_length < 0) {
        console_log("Error reading file\n");
        return nullptr;
    }
    size = uint64_t(file_length);
    return read_and_check(stream.get(), file_length);
}

