// The unpacker hands inflate all the room it has, yet must leave every
// section exactly as inflating it window by window would: the same code,
// bytes and length. The reference here is that plain loop.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>

#include "package/section_unpack.h"
#include "package_builder.h"
#include "test_bytes.h"

using namespace testing_support;

namespace {

struct Outcome {
    int code = 0;
    Bytes content;
    bool operator==(const Outcome&) const = default;
};

// 16 KiB chunks of input; per chunk, 16 KiB output windows from the current
// end until one is left unfilled; a refused window is not kept.
Outcome reference_unpack(const Bytes& data)
{
    Outcome o;
    z_stream z{};
    inflateInit(&z);
    size_t used = 0;
    for (;;) {
        const size_t size = std::min<size_t>(16384, data.size() - used);
        if (size == 0) {
            o.code = Z_DATA_ERROR;
            break;
        }
        z.next_in = const_cast<Bytef*>(data.data() + used);
        z.avail_in = uInt(size);
        used += size;
        int result;
        bool refused = false;
        do {
            const size_t at = o.content.size();
            o.content.resize(at + 16384);
            z.next_out = o.content.data() + at;
            z.avail_out = 16384;
            result = inflate(&z, Z_NO_FLUSH);
            refused = result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR;
            o.content.resize(refused ? at : at + 16384 - z.avail_out);
        } while (!refused && z.avail_out == 0 && result != Z_STREAM_END);
        if (refused)
            o.code = result == Z_NEED_DICT ? Z_DATA_ERROR : result;
        if (refused || result == Z_STREAM_END)
            break;
    }
    inflateEnd(&z);
    return o;
}

// `data` deflated and flushed to a byte boundary, then a block of the
// reserved type: inflate refuses the stream after all of `data`.
Bytes refused_after(const Bytes& data)
{
    z_stream z{};
    deflateInit(&z, Z_DEFAULT_COMPRESSION);
    Bytes out(deflateBound(&z, uLong(data.size())) + 16);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    out.resize(z.total_out);
    deflateEnd(&z);
    out.push_back(0x07); // final block, type 3
    return out;
}

Outcome outcome(int code, const UnpackedSection& s)
{
    return {code, Bytes(s.buffer.get(), s.buffer.get() + s.length)};
}

TEST(UnpackWindows, SameAsWindowByWindow)
{
    unsigned seed = 11;
    const auto noise = [&](size_t n) { return testing_support::random_bytes(n, seed++); };
    // Firmware-like text: its compressed form spans many input chunks.
    Bytes text;
    while (text.size() < 300000) {
        text.push_back(':');
        for (int i = 0; i < 42; ++i)
            text.push_back(uint8_t("0123456789ABCDEF"[random() % 16]));
        text.push_back('\r');
        text.push_back('\n');
    }
    const Bytes packed_text = zlib_compress(text);
    // Far more than a window out of every chunk, and a stream whose chunks
    // fill windows exactly.
    const Bytes zeros = zlib_compress(Bytes(5 << 20, 0), 9);
    const Bytes stored = zlib_compress(noise(70000), 0);
    Bytes corrupt = packed_text;
    corrupt[corrupt.size() * 2 / 3] ^= 0x5A;
    Bytes trailing = zlib_compress(noise(40000));
    const Bytes tail = noise(30000);
    trailing.insert(trailing.end(), tail.begin(), tail.end());
    const std::vector<Bytes> streams = {
        packed_text, zeros, stored, corrupt, trailing, refused_after(text),
        Bytes(packed_text.begin(), packed_text.begin() + long(packed_text.size() / 2)),
        zlib_compress(noise(100000)), zlib_compress(Bytes(16384 * 3, 'A')),
    };
    for (size_t i = 0; i < streams.size(); ++i) {
        const Bytes& data = streams[i];
        const Outcome expected = reference_unpack(data);
        UnpackedSection from_memory;
        EXPECT_EQ(outcome(int(section_unpack(data.data(), data.size(), from_memory)), from_memory),
                  expected)
            << "stream " << i;
    }
}

} // namespace
