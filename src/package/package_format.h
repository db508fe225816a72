#pragma once

#include <cstddef>
#include <cstdint>

// Firmware package layout: a 14-byte header ("ZRPW", "0001", checksum,
// two reserved bytes), then section records of length N, tag and N bytes of
// zlib data, back to back.
constexpr size_t kPackageHeaderSize = 14;
constexpr size_t kPackageChecksumOffset = 8;
constexpr size_t kSectionHeaderSize = 8;
constexpr char kPackageMagic[] = "ZRPW";
constexpr char kPackageVersion[] = "0001";

enum class PackageCheck { accepted, unsupported_format, checksum_error, section_past_end };

// Checks magic, version and checksum of a whole package in memory, then that
// its section records end exactly at its end. Leaves zero in the checksum field.
PackageCheck package_check(uint8_t* package, uint64_t size);

// package_check for the commands: prints the refusal line and returns false
// unless the package is accepted.
bool package_check_reported(uint8_t* package, uint64_t size);

// The checksum a package must carry; the checksum field is read as zero.
uint32_t package_checksum(const uint8_t* package, uint64_t size);
