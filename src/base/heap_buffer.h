#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Bytes from malloc, which can grow in place.
using HeapBytes = std::unique_ptr<uint8_t, FreeDeleter>;

// Makes `buffer` `size` bytes long, keeping what it holds; false, with the
// buffer as it was, when memory is short.
inline bool heap_resize(HeapBytes& buffer, size_t size)
{
    void* bigger = std::realloc(buffer.get(), size);
    if (bigger == nullptr)
        return false;
    (void)buffer.release();
    buffer.reset(static_cast<uint8_t*>(bigger));
    return true;
}

// Makes `buffer`, now `allocated` bytes, at least `needed` bytes long by
// doubling, short of `most` unless `needed` is more: growth by fixed steps
// would copy a large buffer once per step wherever realloc cannot grow in
// place (a sanitizer, a crowded heap, the Windows heap). False, with the
// buffer as it was, when memory is short.
inline bool heap_grow(HeapBytes& buffer, size_t& allocated, size_t needed,
                      size_t most = std::numeric_limits<size_t>::max())
{
    if (needed <= allocated)
        return true;
    const size_t size = std::max(needed, std::min(2 * allocated, most));
    if (!heap_resize(buffer, size))
        return false;
    allocated = size;
    return true;
}
