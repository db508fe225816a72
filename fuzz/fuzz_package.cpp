// Firmware packages from hostile bytes: the header check, then the section
// walk with unpacking over the package in memory, each section against a
// second unpacking of the bytes its record covers.
#include <algorithm>
#include <cstdint>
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

    MemoryWalk walk{package, size};
    SectionRecord record;
    UnpackedSection section, again;
    UnpackResult code = UnpackResult::done;
    for (;;) {
        const uint64_t at = walk.position;
        if (!section_next(walk, record, section, code))
            break;
        if (size - at < kSectionHeaderSize) {
            if (code != UnpackResult::corrupt)
                std::abort();
            continue;
        }
        // The record's bytes, unpacked on their own.
        const uint64_t start = at + kSectionHeaderSize;
        const uint64_t available = std::min<uint64_t>(record.length, size - start);
        const UnpackResult again_code = section_unpack(package + start, available, again);
        if (again_code != code || (code == UnpackResult::done && !same_section(section, again)))
            std::abort();
    }
    std::free(package);
    return 0;
}
