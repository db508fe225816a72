#pragma once

#include <cstddef>
#include <cstdint>

#include "base/command_result.h"

// What a comparison of a file with a controller's flash found.
enum class Verdict { identical, differs, unknown };

// The worse of two verdicts: a difference found stands, whatever else could
// not be read.
Verdict verdict_join(Verdict a, Verdict b);

// The differing ranges of a run, listed for a person: a screenful at most,
// the rest counted.
struct DifferenceList {
    int listed = 0;
    int unlisted = 0;
};

// Lists the ranges where `got` differs from `expected` (`length` bytes from
// flash address `address`).
void list_differences(uint32_t address, const uint8_t* expected, const uint8_t* got,
                          size_t length, DifferenceList& list);

// The verdict's closing line (after the count of ranges not listed); the
// result cmp would give: identical 0, differs 1, could not tell 2.
CommandResult verdict_finish(Verdict verdict, const DifferenceList& list);
