#pragma once

#include <cstdint>

#include "base/flash_compare.h"

struct FlashLoad;

// Reads the whole main flash (kFlashImageSize bytes) into `out`, bank by
// bank, every bank a second time once all have been read: a read reply
// carries no checksum, so a bank is kept only when two reads in a row agree.
// False after the exchange's failure line.
bool main_flash_read(uint8_t* out);

// Compares every bank `load` marks, with its boot vector checksum set as
// armup would set it, with what the main flash holds: one line per bank, the
// differing ranges listed. A bank that differs is read again before it
// counts, until two reads agree. Reading stops at the first bank that cannot be
// read or settled.
Verdict main_flash_verify(FlashLoad& load, DifferenceList& list);
