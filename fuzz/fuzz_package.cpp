// Firmware packages from hostile bytes: the header check, then the section
// walk with unpacking, once over the package in memory and once over it as a
// file. Both walks must see the same records, codes and sections.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "package/package_format.h"
#include "package/section_walk.h"

namespace {

bool same_section(const UnpackedSection& a, const UnpackedSection& b)
{
    if (a.length != b.length)
        return false;
    return a.length == 0 || std::memcmp(a.buffer.get(), b.buffer.get(), a.length) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Copies of exactly `size` bytes let the address sanitizer see any read past the end.
    uint8_t* package = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    std::memcpy(package, data, size);
    package_check(package, size);
    std::memcpy(package, data, size);

    std::FILE* stream = fmemopen(package, size, "rb");
    if (stream) {
        MemoryWalk memory{package, size};
        FileWalk file{stream, int64_t(size)};
        SectionRecord from_memory, from_file;
        UnpackedSection memory_section, file_section;
        int memory_code = 0, file_code = 0;
        for (;;) {
            const bool memory_more = section_next(memory, from_memory, memory_section, memory_code);
            const bool file_more = section_next(file, from_file, file_section, file_code);
            if (memory_more != file_more)
                std::abort();
            if (!memory_more)
                break;
            if (memory_code != file_code || from_memory.length != from_file.length ||
                std::memcmp(from_memory.tag, from_file.tag, sizeof from_memory.tag) != 0)
                std::abort();
            if (memory_code == 0 && !same_section(memory_section, file_section))
                std::abort();
            // The unpacked text is followed by spare room that its readers rely on.
            if (memory_code == 0 && memory_section.capacity < memory_section.length + kUnpackWindow)
                std::abort();
        }
        std::fclose(stream);
    }
    std::free(package);
    return 0;
}
