#pragma once

#include <cstddef>
#include <cstdint>

#include "base/heap_buffer.h"

// Output and input both move in windows of this size.
constexpr size_t kUnpackWindow = 16384;
// A section that inflates past this is refused (out_of_memory): no package can
// exhaust memory.
constexpr size_t kMaxUnpackedSection = 64u * 1024 * 1024;

// One inflated section; no terminator is written after its `length` bytes.
struct UnpackedSection {
    HeapBytes buffer;
    size_t length = 0;
};

// How unpacking a section ended. The values are zlib's codes, which
// "Error %d when unpacking" prints.
enum class UnpackResult {
    done = 0,             // the stream ended within the data
    stream_error = -2,    // zlib refused its state
    corrupt = -3,         // corrupt data, a preset dictionary or data that ran out
    out_of_memory = -4,   // out of memory, or the section too large
    version_mismatch = -6 // the zlib library is not the one built against
};

// Inflate one section's zlib stream.
UnpackResult section_unpack(const uint8_t* data, uint64_t length, UnpackedSection& out);
