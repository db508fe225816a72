/*
 * Reads a package file and prints what it holds: size, magic and version, stored and computed
 * checksum, reserved bytes, the verdict of package_check, then one line per section record found
 * by section_next. The result is 0 only when the verdict is accepted and every record is whole and
 * unpacks; an unsupported format ends the listing after the verdict line. package_check gets a
 * copy, so the walk reads `package` as it was read, whatever the check does to its buffer.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "pack.h"
#include "package/package_format.h"
#include "package/section_walk.h"

namespace {

// Header text fields, with anything unprintable shown as \xNN.
std::string shown(const unsigned char* p, size_t n)
{
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        char escaped[8];
        // Quote and backslash are escaped as well, so text printed between quotes cannot be
        // misread: a byte 0x22 shows as \x22.
        if (p[i] >= 0x20 && p[i] < 0x7F && p[i] != '"' && p[i] != '\\')
            text += char(p[i]);
        else {
            std::snprintf(escaped, sizeof escaped, "\\x%02X", p[i]);
            text += escaped;
        }
    }
    return text;
}

const char* verdict_text(PackageCheck verdict)
{
    switch (verdict) {
    case PackageCheck::accepted:
        return "accepted";
    case PackageCheck::unsupported_format:
        return "unsupported file format";
    case PackageCheck::checksum_error:
        return "checksum error";
    case PackageCheck::section_past_end:
        return "section record runs past the end";
    }
    // Reached only for a value outside the four listed cases.
    return "?";
}

} // namespace

int pack_info(const std::string& path)
{
    std::vector<unsigned char> package;
    if (!read_whole_file(path, package)) {
        std::fprintf(stderr, "zevirez-pack: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    const size_t size = package.size();
    std::printf("Package %s: %zu bytes\n", path.c_str(), size);
    // Magic and version are four bytes each, at offsets 0 and 4; neither is printed unless both
    // are whole.
    if (size >= 8) {
        std::printf("Magic \"%s\", version \"%s\"\n", shown(package.data(), 4).c_str(),
                    shown(package.data() + 4, 4).c_str());
    }
    if (size >= 12) {
        // The computed value covers the whole file, so a mismatch shows even when the verdict
        // names another problem.
        std::printf("Checksum stored 0x%08X, computed 0x%08X\n",
                    get_u32(package.data() + kPackageChecksumOffset),
                    package_checksum(package.data(), size));
    }
    if (size >= kPackageHeaderSize)
        std::printf("Reserved %02X %02X\n", package[12], package[13]);

    std::vector<unsigned char> checked = package;
    const PackageCheck verdict = package_check(checked.data(), size);
    std::printf("Verdict: %s\n", verdict_text(verdict));
    bool sound = verdict == PackageCheck::accepted;
    // With an unknown format the bytes after the header mean nothing, so no records are listed.
    if (verdict == PackageCheck::unsupported_format)
        return 1;

    // Every record is listed, past a failing one too, to show the whole package.
    MemoryWalk walk{package.data(), size};
    SectionRecord record;
    UnpackedSection section;
    UnpackResult unpacked = UnpackResult::done;
    for (int index = 1;; ++index) {
        // Taken before section_next moves the walk on; offsets and remaining sizes below are
        // measured from it.
        const uint64_t start = walk.position;
        if (!section_next(walk, record, section, unpacked))
            break;
        // section_next still reports a record whose header is cut short; the bytes left are
        // printed and the listing ends, since nothing after them can be located.
        if (size - start < kSectionHeaderSize) {
            std::printf("Section %d at offset %llu: record header cut short (%llu bytes)\n", index,
                        static_cast<unsigned long long>(start),
                        static_cast<unsigned long long>(size - start));
            sound = false;
            break;
        }
        std::printf("Section %d at offset %llu: tag \"%s\", compressed %u bytes, ", index,
                    static_cast<unsigned long long>(start),
                    shown(package.data() + start + 4, 4).c_str(), record.length);
        const uint64_t present = size - start - kSectionHeaderSize;
        // A length beyond the bytes present is reported but does not stop the listing.
        if (record.length > present) {
            std::printf("only %llu present, ", static_cast<unsigned long long>(present));
            sound = false;
        }
        const std::string_view tag(record.tag);
        const char* skipped = tag == "micr" || tag == "slav" ? "" : "; unknown tag, skipped by upgrade";
        if (unpacked == UnpackResult::done) {
            std::printf("inflated %zu bytes%s\n", section.length, skipped);
        } else {
            // Prints the UnpackResult as its numeric value.
            std::printf("unpack error %d\n", int(unpacked));
            sound = false;
        }
    }
    return sound ? 0 : 1;
}
