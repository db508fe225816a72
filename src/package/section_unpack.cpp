#include "package/section_unpack.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>

namespace {

// Where the compressed chunks come from.
struct Source {
    bool from_memory;
    const uint8_t* data;
    std::FILE* stream;
    uint64_t remaining;
    uint8_t chunk[kUnpackWindow]; // file form only
};

// Next chunk of at most one window: its size, 0 when nothing is left, -1 on a read error.
long next_chunk(Source& source, const uint8_t*& chunk)
{
    const size_t want = size_t(std::min<uint64_t>(source.remaining, kUnpackWindow));
    source.remaining -= want;
    if (want == 0)
        return 0;
    if (source.from_memory) {
        chunk = source.data;
        source.data += want;
        return long(want);
    }
    const size_t got = std::fread(source.chunk, 1, want, source.stream);
    if (std::ferror(source.stream))
        return -1;
    chunk = source.chunk;
    return long(got);
}

bool grow(UnpackedSection& out)
{
    void* bigger = std::realloc(out.buffer.get(), out.capacity + kUnpackWindow);
    if (!bigger)
        return false;
    (void)out.buffer.release();
    out.buffer.reset(static_cast<uint8_t*>(bigger));
    out.capacity += kUnpackWindow;
    return true;
}

int finish(z_stream& z, int code)
{
    inflateEnd(&z);
    return code;
}

int unpack(Source& source, UnpackedSection& out)
{
    out = {};
    out.buffer.reset(static_cast<uint8_t*>(std::malloc(kUnpackWindow)));
    if (!out.buffer)
        return Z_MEM_ERROR;
    out.capacity = kUnpackWindow;

    z_stream z{};
    const int init = inflateInit(&z);
    if (init != Z_OK)
        return init;
    for (;;) {
        const uint8_t* chunk = nullptr;
        const long size = next_chunk(source, chunk);
        if (size < 0)
            return finish(z, Z_ERRNO);
        if (size == 0)
            return finish(z, Z_DATA_ERROR);
        z.next_in = const_cast<Bytef*>(chunk);
        z.avail_in = uInt(size);
        int result;
        do {
            z.next_out = out.buffer.get() + out.length;
            z.avail_out = uInt(kUnpackWindow);
            result = inflate(&z, Z_NO_FLUSH);
            if (result == Z_STREAM_ERROR)
                return finish(z, Z_STREAM_ERROR);
            if (result == Z_NEED_DICT)
                return finish(z, Z_DATA_ERROR);
            if (result == Z_DATA_ERROR || result == Z_MEM_ERROR)
                return finish(z, result);
            const size_t produced = kUnpackWindow - z.avail_out;
            out.length += produced;
            if (out.length > kMaxUnpackedSection)
                return finish(z, Z_MEM_ERROR);
            if (produced > 0 && !grow(out))
                return finish(z, Z_MEM_ERROR);
        } while (z.avail_out == 0 && result != Z_STREAM_END);
        if (result == Z_STREAM_END)
            return finish(z, Z_OK);
    }
}

} // namespace

int section_unpack(const uint8_t* data, uint64_t length, UnpackedSection& out)
{
    Source source{true, data, nullptr, length, {}};
    return unpack(source, out);
}

int section_unpack_stream(std::FILE* stream, uint64_t length, UnpackedSection& out)
{
    Source source{false, nullptr, stream, length, {}};
    return unpack(source, out);
}
