#pragma once

// Firmware packages for tests, built here independently of the tool's code.
//
//   Bytes package = make_package({{"micr", zlib_compress(to_bytes(hex_text))}});

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

using Bytes = std::vector<uint8_t>;

Bytes to_bytes(const std::string& text);

// A zlib stream (zlib header, deflate, Adler-32) at the given level (-1: default).
Bytes zlib_compress(const Bytes& data, int level = -1);
// The same data behind a gzip header instead of the zlib header.
Bytes gzip_compress(const Bytes& data);
// A zlib stream that needs `dictionary` preset to inflate.
Bytes zlib_compress_with_dictionary(const Bytes& data, const Bytes& dictionary);

struct PackageSection {
    PackageSection(std::string tag_, Bytes data_, std::optional<uint32_t> length_ = std::nullopt)
        : tag(std::move(tag_)), data(std::move(data_)), length(length_) {}
    std::string tag;                // four bytes, written as they are
    Bytes data;                     // the record's data bytes
    std::optional<uint32_t> length; // the stored N; data.size() when absent
};

// "ZRPW", "0001", the checksum, reserved 0 0, then the records.
Bytes make_package(const std::vector<PackageSection>& sections);

// CRC-32 of bytes 0-6, one zero byte and bytes 12 to the end, by zlib's crc32.
uint32_t reference_package_checksum(const Bytes& package);
// Stores reference_package_checksum at offset 8.
void seal_package(Bytes& package);

} // namespace testing_support
