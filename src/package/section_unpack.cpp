#include "package/section_unpack.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

static_assert(int(UnpackResult::done) == Z_OK &&
              int(UnpackResult::stream_error) == Z_STREAM_ERROR &&
              int(UnpackResult::corrupt) == Z_DATA_ERROR &&
              int(UnpackResult::out_of_memory) == Z_MEM_ERROR &&
              int(UnpackResult::version_mismatch) == Z_VERSION_ERROR);

namespace {

// The compressed bytes not yet given to inflate.
struct Source {
    const uint8_t* data;
    uint64_t remaining;
};

// Next chunk of at most one window: its size, 0 when nothing is left.
long next_chunk(Source& source, const uint8_t*& chunk)
{
    const size_t want = size_t(std::min<uint64_t>(source.remaining, kUnpackWindow));
    source.remaining -= want;
    chunk = source.data;
    source.data += want;
    return long(want);
}

int finish(z_stream& z, int code)
{
    inflateEnd(&z);
    return code;
}

size_t whole_windows(size_t bytes)
{
    return (bytes + kUnpackWindow - 1) / kUnpackWindow * kUnpackWindow;
}

bool refused(int result)
{
    return result == Z_STREAM_ERROR || result == Z_NEED_DICT || result == Z_DATA_ERROR ||
           result == Z_MEM_ERROR;
}

// The section comes out as if inflated window by window: each chunk's output
// in windows of kUnpackWindow bytes from where the previous chunk's ended,
// and a window dropped when inflate refuses the data in it. inflate is given all the room
// there is instead, which spares it copying every window into its history;
// codes and bytes are the same, since it stops only when the chunk's input is
// used up, the stream ends or it refuses the data. The result is one of
// UnpackResult's zlib codes.
int unpack(Source& source, UnpackedSection& out)
{
    out = {};
    size_t allocated = 0;
    if (!heap_grow(out.buffer, allocated, kUnpackWindow))
        return Z_MEM_ERROR;

    z_stream z{};
    const int init = inflateInit(&z);
    if (init != Z_OK)
        return init;
    for (;;) {
        const uint8_t* chunk = nullptr;
        const long size = next_chunk(source, chunk);
        if (size == 0)
            return finish(z, Z_DATA_ERROR);
        z.next_in = const_cast<Bytef*>(chunk);
        z.avail_in = uInt(size);
        const size_t chunk_start = out.length;
        // The window that takes the section past its limit is the last one
        // inflated: a refusal after it must not come first.
        const size_t stop = chunk_start + whole_windows(kMaxUnpackedSection + 1 - chunk_start);
        int result;
        do {
            if (!heap_grow(out.buffer, allocated, out.length + kUnpackWindow))
                return finish(z, Z_MEM_ERROR);
            const size_t room = std::min({allocated - out.length, stop - out.length,
                                          size_t(std::numeric_limits<uInt>::max())});
            z.next_out = out.buffer.get() + out.length;
            z.avail_out = uInt(room);
            result = inflate(&z, Z_NO_FLUSH);
            out.length += room - z.avail_out;
        } while (!refused(result) && z.avail_out == 0 && result != Z_STREAM_END &&
                 out.length < stop);
        const size_t produced = out.length - chunk_start;
        // Failures leave the section as the window-by-window inflation would.
        if (refused(result)) {
            out.length = chunk_start + produced / kUnpackWindow * kUnpackWindow;
            return finish(z, result == Z_NEED_DICT ? Z_DATA_ERROR : result);
        }
        if (out.length > kMaxUnpackedSection)
            return finish(z, Z_MEM_ERROR);
        if (result == Z_STREAM_END)
            return finish(z, Z_OK);
    }
}

} // namespace

UnpackResult section_unpack(const uint8_t* data, uint64_t length, UnpackedSection& out)
{
    Source source{data, length};
    return UnpackResult(unpack(source, out));
}
