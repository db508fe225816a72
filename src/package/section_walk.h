#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "firmware/hex_load.h"
#include "package/package_format.h"
#include "package/section_unpack.h"

// One section record: its tag as text (a NUL inside the four bytes makes it
// match nothing) and its declared data length.
struct SectionRecord {
    char tag[5] = {};
    uint32_t length = 0;
};

// Walks over a package held in memory, from the first record.
struct MemoryWalk {
    const uint8_t* package;
    uint64_t size;
    uint64_t position = kPackageHeaderSize;
};

// Reads the next record and unpacks its data. False at the end of the
// package; otherwise `result` is the unpack result (corrupt for a record header
// cut short). The next record starts at record start + 8 + N, in 64 bits.
bool section_next(MemoryWalk& walk, SectionRecord& record, UnpackedSection& section,
                  UnpackResult& result);

// Unpacks the package's sections in turn and hands each to `apply`. False
// after "Error %d when unpacking" or when `apply` fails (its message printed).
bool apply_sections(const uint8_t* package, uint64_t size,
                    const std::function<bool(const SectionRecord&, const UnpackedSection&)>& apply);

// A section of a package unpacked and loaded as firmware, ready to apply.
struct LoadedSection {
    char tag[5] = {};
    FlashLoad load;
    // Its part of the command's work (console_work_part): its share of the package.
    uint64_t work_before = 0, work_share = 0, work_whole = 0;
};

// What a command does with a section: skips it, applies it, or refuses the
// package (after a message naming the section).
enum class SectionUse { skip, apply, refuse };

// Each loaded section holds a flash image until the end of the command.
constexpr size_t kMostAppliedSections = 16;

// Unpacks and loads every section `use` applies, before the controller is
// touched, so that a package is applied whole or not at all. False after the
// failing section's message ("Error %d when unpacking", the HEX load's, or
// `use`'s); `index` counts the sections from 1.
bool load_sections(const uint8_t* package, uint64_t size,
                   const std::function<SectionUse(const SectionRecord&, int index)>& use,
                   std::vector<LoadedSection>& loaded);

// A note on standard error when a package applied no section at all: its
// other sections are skipped without a line.
void note_nothing_applied(const std::vector<LoadedSection>& applied);
