#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

// Output and input both move in windows of this size.
constexpr size_t kUnpackWindow = 16384;
// A section that inflates past this is refused (-4): no package can exhaust memory.
constexpr size_t kMaxUnpackedSection = 64u * 1024 * 1024;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// One inflated section. At least kUnpackWindow spare bytes follow the data;
// they are not initialised and no terminator is written.
struct UnpackedSection {
    std::unique_ptr<uint8_t, FreeDeleter> buffer;
    size_t length = 0;
    size_t capacity = 0;
};

// Inflate one section's zlib stream. 0 when the stream ended within the data;
// -2 Z_STREAM_ERROR; -3 corrupt data, a preset dictionary or data that ran
// out; -4 out of memory or too large; else the code of inflateInit.
int section_unpack(const uint8_t* data, uint64_t length, UnpackedSection& out);
