#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/command_result.h"

// What a comparison of a file with a controller's flash found.
enum class Verdict { identical, differs, unknown };

// The worse of two verdicts: a difference found stands, whatever else could
// not be read.
Verdict verdict_join(Verdict a, Verdict b);

// Reads of one block after its first disagreement before a reader gives up:
// enough for two clean reads in a row even where many replies are damaged.
constexpr int kMaxRereads = 8;

enum class BlockRead { done, failed, unsettled };

// A read reply carries no checksum, so a damaged one looks like a flash that
// differs. Reads `size` bytes into `out` with `read(into)` (false when the
// read fails) until `matches(out)` or two reads in a row agree: a block
// differs only when the flash holds the difference. `scratch` holds `size`
// bytes. Unsettled after kMaxRereads reads more without agreement.
template <class Read, class Matches>
BlockRead read_compared(Read read, Matches matches, uint8_t* out, uint8_t* scratch, size_t size)
{
    if (!read(out))
        return BlockRead::failed;
    for (int rereads = 0; !matches(out); ++rereads) {
        if (rereads == kMaxRereads)
            return BlockRead::unsettled;
        if (!read(scratch))
            return BlockRead::failed;
        if (std::memcmp(scratch, out, size) == 0)
            break;
        std::memcpy(out, scratch, size);
    }
    return BlockRead::done;
}

// read_compared() against the bytes a block should hold.
template <class Read>
BlockRead read_compared(Read read, const uint8_t* expected, uint8_t* out, uint8_t* scratch,
                        size_t size)
{
    return read_compared(
        read, [=](const uint8_t* got) { return std::memcmp(got, expected, size) == 0; }, out,
        scratch, size);
}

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
