/*
 * Combines per-block comparison verdicts, prints the byte ranges where flash and file disagree,
 * and closes a comparison with its verdict line and result. The same DifferenceList is passed to
 * list_differences for every block, so its counts carry across blocks and decide which ranges are
 * printed. verdict_finish then reads that list to say how many ranges went unlisted.
 */
#include "base/flash_compare.h"

#include "base/console.h"

namespace {
// Ranges listed before the rest are only counted: a screenful.
constexpr int kListedRanges = 20;
} // namespace

Verdict verdict_join(Verdict a, Verdict b)
{
    // Differs outranks unknown, and unknown outranks identical, so one unreadable block keeps a
    // run from being called identical.
    if (a == Verdict::differs || b == Verdict::differs)
        return Verdict::differs;
    if (a == Verdict::unknown || b == Verdict::unknown)
        return Verdict::unknown;
    return Verdict::identical;
}

void list_differences(uint32_t address, const uint8_t* expected, const uint8_t* got,
                          size_t length, DifferenceList& list)
{
    for (size_t i = 0; i < length;) {
        if (expected[i] == got[i]) {
            ++i;
            continue;
        }
        // A range runs up to the next agreeing byte. For example, 3 bytes differing at offset 0x10
        // of a block at 0x1000 print as 'differs at 001010, 3 bytes'.
        const size_t first = i;
        while (i < length && expected[i] != got[i])
            ++i;
        // Once 20 ranges have been printed over the whole run, each further range only adds to the
        // unlisted count.
        if (list.listed < kListedRanges) {
            ++list.listed;
            console_log("  differs at %06x, %u bytes\n", unsigned(address + first),
                        unsigned(i - first));
        } else {
            ++list.unlisted;
        }
    }
}

CommandResult verdict_finish(Verdict verdict, const DifferenceList& list)
{
    if (list.unlisted > 0)
        console_log("  and %d more differing ranges\n", list.unlisted);
    switch (verdict) {
    case Verdict::identical:
        console_log("Identical\n");
        console_summary("flash compared with the file: identical");
        return CommandResult::ok;
    case Verdict::differs:
        console_log("Differs\n");
        console_summary("flash compared with the file: it differs");
        return CommandResult::differs;
    // Unknown records no summary and falls through to the 'Could not tell' line.
    case Verdict::unknown:
        break;
    }
    console_log("Could not tell\n");
    return CommandResult::undecided;
}
