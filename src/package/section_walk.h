#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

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
