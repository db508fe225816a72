#include "package/section_walk.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/console.h"
#include "package/package_format.h"

namespace {

void read_header(const uint8_t* header, SectionRecord& record)
{
    record.length = get_u32(header);
    std::memcpy(record.tag, header + 4, 4);
    record.tag[4] = '\0';
}

} // namespace

bool section_next(MemoryWalk& walk, SectionRecord& record, UnpackedSection& section,
                  UnpackResult& result)
{
    if (walk.position >= walk.size)
        return false;
    record = {};
    if (walk.size - walk.position < kSectionHeaderSize) {
        walk.position = walk.size;
        result = UnpackResult::corrupt;
        return true;
    }
    read_header(walk.package + walk.position, record);
    const uint64_t data_start = walk.position + kSectionHeaderSize;
    const uint64_t available = std::min<uint64_t>(record.length, walk.size - data_start);
    result = section_unpack(walk.package + data_start, available, section);
    walk.position = data_start + record.length;
    return true;
}

bool apply_sections(const uint8_t* package, uint64_t size,
                    const std::function<bool(const SectionRecord&, const UnpackedSection&)>& apply)
{
    MemoryWalk walk{package, size};
    SectionRecord record;
    UnpackedSection section;
    UnpackResult unpacked = UnpackResult::done;
    while (section_next(walk, record, section, unpacked)) {
        if (unpacked != UnpackResult::done) {
            // The result's value is zlib's code, which the line prints.
            console_log("Error %d when unpacking\n", int(unpacked));
            return false;
        }
        // Each section's share of the work is its share of the package.
        const uint64_t records = size - kPackageHeaderSize;
        const uint64_t end = std::min(walk.position, size) - kPackageHeaderSize;
        const uint64_t length = std::min<uint64_t>(uint64_t(record.length) + kSectionHeaderSize, end);
        console_work_part(end - length, length, records);
        if (!apply(record, section))
            return false;
        section = {};
    }
    return true;
}
