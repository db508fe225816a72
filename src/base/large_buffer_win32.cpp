/*
 * Allocates zeroed memory with nothrow new and maps no pages itself.
 */
#include "base/large_buffer.h"

#include <new>

LargeBuffer large_buffer(size_t size)
{
    return LargeBuffer(new (std::nothrow) uint8_t[size == 0 ? 1 : size](), LargeBufferRelease{size});
}

void LargeBufferRelease::operator()(uint8_t* bytes) const { delete[] bytes; }
