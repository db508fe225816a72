#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

// Working buffers of flash images, hundreds of kilobytes and more.
using LargeBuffer = std::unique_ptr<uint8_t[]>;

// `size` zero bytes; empty when memory is short.
inline LargeBuffer large_buffer(size_t size)
{
    return LargeBuffer(new (std::nothrow) uint8_t[size == 0 ? 1 : size]());
}
