/*
 * Builds test firmware packages byte by byte and compresses data into zlib, gzip or
 * dictionary-preset zlib streams. make_package writes the 14-byte header and appends each section
 * as a little-endian length, a four-byte tag and the data. seal_package writes the checksum last,
 * because the sum covers the sections.
 */
#include "package_builder.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace testing_support {

namespace {

// Writes little-endian, so 0x11223344 is stored as 44 33 22 11; out must already hold at least
// at+4 bytes.
void put32(Bytes& out, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[at + size_t(i)] = uint8_t(value >> (8 * i));
}

// window_bits picks the wrapper: 15 gives a zlib header and Adler-32, and 15+16 gives a gzip
// header and CRC-32.
Bytes deflate_with(const Bytes& data, int window_bits, const Bytes* dictionary)
{
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // The dictionary is set before any input, so the zlib header records that inflating needs it.
    if (dictionary && deflateSetDictionary(&z, dictionary->data(), uInt(dictionary->size())) != Z_OK)
        throw std::runtime_error("deflateSetDictionary failed");
    // The buffer is sized by deflateBound plus a margin, so a single Z_FINISH call can finish the
    // stream; a result other than Z_STREAM_END throws after cleanup.
    Bytes out(deflateBound(&z, uLong(data.size())) + 64);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    const int result = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (result != Z_STREAM_END)
        throw std::runtime_error("deflate did not finish");
    return out;
}

} // namespace

Bytes to_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes zlib_compress(const Bytes& data, int level)
{
    uLongf size = compressBound(uLong(data.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, data.data(), uLong(data.size()), level) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(size);
    return out;
}

Bytes gzip_compress(const Bytes& data) { return deflate_with(data, 15 + 16, nullptr); }

Bytes zlib_compress_with_dictionary(const Bytes& data, const Bytes& dictionary)
{
    return deflate_with(data, 15, &dictionary);
}

uint32_t reference_package_checksum(const Bytes& package)
{
    // Byte 7 is counted as zero whatever it holds, and bytes 8-11, where the checksum goes, are
    // skipped, so sealing does not change the sum. The package needs at least 7 bytes.
    uLong crc = crc32(0, package.data(), 7);
    const Bytef zero = 0;
    crc = crc32(crc, &zero, 1);
    if (package.size() > 12)
        crc = crc32(crc, package.data() + 12, uInt(package.size() - 12));
    return uint32_t(crc);
}

void seal_package(Bytes& package) { put32(package, 8, reference_package_checksum(package)); }

Bytes make_package(const std::vector<PackageSection>& sections)
{
    // Eight text bytes, then zeros for the checksum at bytes 8-11 and two reserved bytes at 12-13,
    // 14 bytes in all.
    Bytes package = to_bytes("ZRPW0001");
    package.resize(14, 0);
    for (const PackageSection& section : sections) {
        if (section.tag.size() != 4)
            throw std::invalid_argument("a tag is four bytes");
        const size_t at = package.size();
        package.resize(at + 8);
        // An explicit length is stored as given, so the stored N may differ from the number of
        // data bytes that follow.
        put32(package, at, section.length.value_or(uint32_t(section.data.size())));
        std::copy(section.tag.begin(), section.tag.end(), package.begin() + long(at + 4));
        package.insert(package.end(), section.data.begin(), section.data.end());
    }
    // The checksum is written last, because it covers every section appended above.
    seal_package(package);
    return package;
}

} // namespace testing_support
