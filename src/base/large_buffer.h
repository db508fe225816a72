#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Working buffers of flash images, hundreds of kilobytes and more. Where the
// platform allows, a buffer's pages are mapped at once (one large page, or
// the small ones in one call) rather than by a fault each, which costs more
// than the work done in them.
struct LargeBufferRelease {
    size_t size = 0;
    void operator()(uint8_t* bytes) const;
};
using LargeBuffer = std::unique_ptr<uint8_t[], LargeBufferRelease>;

// `size` zero bytes; empty when memory is short.
LargeBuffer large_buffer(size_t size);
