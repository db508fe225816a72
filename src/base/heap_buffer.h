#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
