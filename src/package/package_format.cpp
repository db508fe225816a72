#include "package/package_format.h"

#include <cstring>

#include "base/bytes.h"
#include "base/checksum.h"
#include "base/console.h"

uint32_t package_checksum(const uint8_t* package, uint64_t size)
{
    uint8_t head[12];
    std::memcpy(head, package, sizeof head);
    put_u32(head + kPackageChecksumOffset, 0);
    // The header's window decides which bytes count; the rest follows as
    // plain CRC-32 so that sizes past 32 bits are covered as well.
    uint32_t crc = block_checksum(head, sizeof head, kPackageChecksumOffset, 4);
    return crc32_update(crc, package + sizeof head, size_t(size - sizeof head));
}

namespace {

// A record that runs past the end would be applied cut short, or its zlib
// stream taken whole from a package that cannot be what its writer meant.
bool sections_fit(const uint8_t* package, uint64_t size)
{
    for (uint64_t position = kPackageHeaderSize; position < size;) {
        if (size - position < kSectionHeaderSize)
            return false;
        const uint64_t length = get_u32(package + position);
        position += kSectionHeaderSize;
        if (length > size - position)
            return false;
        position += length;
    }
    return true;
}

} // namespace

PackageCheck package_check(uint8_t* package, uint64_t size)
{
    if (size < 12 || !has_text(package, kPackageMagic) || !has_text(package + 4, kPackageVersion))
        return PackageCheck::unsupported_format;
    const uint32_t stored = get_u32(package + kPackageChecksumOffset);
    put_u32(package + kPackageChecksumOffset, 0);
    if (package_checksum(package, size) != stored)
        return PackageCheck::checksum_error;
    return sections_fit(package, size) ? PackageCheck::accepted : PackageCheck::section_past_end;
}

bool package_check_reported(uint8_t* package, uint64_t size)
{
    switch (package_check(package, size)) {
    case PackageCheck::unsupported_format:
        console_log("Unsupported file format\n");
        return false;
    case PackageCheck::checksum_error:
        console_log("File checksum error\n");
        return false;
    case PackageCheck::section_past_end:
        console_log("Section record runs past the end of the package\n");
        return false;
    case PackageCheck::accepted:
        break;
    }
    return true;
}
