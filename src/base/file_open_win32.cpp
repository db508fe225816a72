#include "base/file_open.h"

#include <io.h>
#include <windows.h>

// Windows refuses to open a directory and has no FIFOs in its file system.
std::FILE* file_open(const char* path, const char* mode) { return std::fopen(path, mode); }

int64_t file_size(std::FILE* file)
{
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    LARGE_INTEGER length{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileSizeEx(handle, &length))
        return -1;
    return int64_t(length.QuadPart);
}
