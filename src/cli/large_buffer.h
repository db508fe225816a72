#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Working buffers of megabytes (flash images). Where the platform offers
// large pages, a buffer takes one page fault instead of hundreds, which
// costs more than the work done in it.
struct LargeBufferRelease {
    size_t size = 0;
    void operator()(uint8_t* bytes) const;
};
using LargeBuffer = std::unique_ptr<uint8_t[], LargeBufferRelease>;

// `size` zero bytes; empty when memory is short.
LargeBuffer large_buffer(size_t size);
