#include "base/large_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

namespace {
constexpr size_t kHugePage = size_t(2) << 20;
} // namespace

LargeBuffer large_buffer(size_t size)
{
    if (size == 0)
        size = 1;
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t length = (size + page - 1) / page * page;
    if (size < kHugePage) {
        // No large page fits: the small ones are mapped in one call rather
        // than by a fault each.
        void* raw = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (raw == MAP_FAILED)
            return LargeBuffer(nullptr, LargeBufferRelease{});
        return LargeBuffer(static_cast<uint8_t*>(raw), LargeBufferRelease{length});
    }
    // Over-allocated so that a huge-page-aligned start exists, then trimmed.
    const size_t span = size + kHugePage;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return LargeBuffer(nullptr, LargeBufferRelease{});
    const uintptr_t base = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t start = (base + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    if (start > base)
        munmap(raw, start - base);
    if (base + span > start + length)
        munmap(reinterpret_cast<void*>(start + length), base + span - (start + length));
#ifdef MADV_HUGEPAGE
    // Advice only: without huge pages the buffer still works, page by page.
    madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
#endif
    return LargeBuffer(reinterpret_cast<uint8_t*>(start), LargeBufferRelease{length});
}

void LargeBufferRelease::operator()(uint8_t* bytes) const
{
    if (bytes != nullptr)
        munmap(bytes, size);
}
