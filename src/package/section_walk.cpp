/*
 * Steps through the section records of a package held in memory and inflates each record's data.
 * section_next reads a record header, a 32-bit length followed by a 4-byte tag, and moves the
 * MemoryWalk past the declared length. apply_sections hands each inflated section to a callback as
 * it goes. load_sections first loads every applied section as a flash image, so nothing reaches
 * the controller until all of them have passed. Both report each section's share of the package as
 * work progress.
 */
#include "package/section_walk.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/console.h"
#include "package/package_format.h"

namespace {

void read_header(const uint8_t* header, SectionRecord& record)
{
    // The length comes from the first four header bytes and the tag from the next four. The tag is
    // terminated so it can be compared as text.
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
    // A cut-short header moves position to size, so the call after this corrupt result returns
    // false.
    if (walk.size - walk.position < kSectionHeaderSize) {
        walk.position = walk.size;
        result = UnpackResult::corrupt;
        return true;
    }
    read_header(walk.package + walk.position, record);
    const uint64_t data_start = walk.position + kSectionHeaderSize;
    // A length reaching past the package is clamped to the bytes present, so inflate sees only
    // real data. For example, size 100 with data_start 40 and length 1000 gives 60.
    const uint64_t available = std::min<uint64_t>(record.length, walk.size - data_start);
    result = section_unpack(walk.package + data_start, available, section);
    // The walk advances by the declared length, not the clamped one. It is computed in 64 bits so
    // it cannot wrap, and an overrun leaves position past size, which ends the walk.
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
        // end is where this record stops, counted from the first record. The share is the record's
        // 8 header bytes plus its data, clamped to end. For example, a first record with 92 data
        // bytes and 1000 bytes of records gives end 100, share 100, before 0 and whole 1000.
        const uint64_t end = std::min(walk.position, size) - kPackageHeaderSize;
        const uint64_t length = std::min<uint64_t>(uint64_t(record.length) + kSectionHeaderSize, end);
        console_work_part(end - length, length, records);
        if (!apply(record, section))
            return false;
        // The buffer is released before the next unpack, so only one inflated section is held at a
        // time.
        section = {};
    }
    return true;
}

bool load_sections(const uint8_t* package, uint64_t size,
                   const std::function<SectionUse(const SectionRecord&, int index)>& use,
                   std::vector<LoadedSection>& loaded)
{
    MemoryWalk walk{package, size};
    SectionRecord record;
    UnpackedSection section;
    UnpackResult unpacked = UnpackResult::done;
    // index counts every record, skipped ones too, which matches the numbering in the hint.
    for (int index = 1; section_next(walk, record, section, unpacked); ++index, section = {}) {
        const SectionUse how = use(record, index);
        // use prints its own message before refusing, so no hint follows.
        if (how == SectionUse::refuse)
            return false;
        // Every section is unpacked, also one of a tag that is skipped.
        if (unpacked == UnpackResult::done && how == SectionUse::skip)
            continue;
        if (unpacked != UnpackResult::done) {
            // The result's value is zlib's code, which the line prints.
            console_log("Error %d when unpacking\n", int(unpacked));
        } else if (loaded.size() == kMostAppliedSections) {
            console_log("Package holds more than %d sections to apply\n", int(kMostAppliedSections));
        } else {
            LoadedSection& next = loaded.emplace_back();
            std::memcpy(next.tag, record.tag, sizeof next.tag);
            // Each section's share of the work is its share of the package.
            next.work_whole = size - kPackageHeaderSize;
            const uint64_t end = std::min(walk.position, size) - kPackageHeaderSize;
            next.work_share = std::min<uint64_t>(uint64_t(record.length) + kSectionHeaderSize, end);
            next.work_before = end - next.work_share;
            // hex_load parses the inflated bytes into next.load. Any failure here or above falls
            // through to the hint.
            if (hex_load(next.load, nullptr, section.buffer.get(), section.length))
                continue;
        }
        console_hint("Hint: section %d ('%s') of the package was refused; nothing was sent to the "
                     "controller.\n",
                     index, record.tag);
        return false;
    }
    return true;
}

void note_nothing_applied(const std::vector<LoadedSection>& applied)
{
    if (applied.empty())
        console_hint("Note: the package holds no section this command applies ('micr', and "
                     "'slav' for upgrade): nothing was programmed.\n");
}
