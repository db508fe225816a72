#include "package/package_file.h"

#include <io.h>
#include <windows.h>

PackageOpen package_file_open(const char* path, std::FILE*& stream, int64_t& size)
{
    stream = std::fopen(path, "rb"); // a directory cannot be opened here
    if (!stream)
        return PackageOpen::cannot_open;
    // Consoles, pipes and devices such as NUL have no size to measure.
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    LARGE_INTEGER length{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileSizeEx(handle, &length)) {
        std::fclose(stream);
        stream = nullptr;
        return PackageOpen::cannot_measure;
    }
    size = int64_t(length.QuadPart);
    return PackageOpen::opened;
}
