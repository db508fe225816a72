/*
 * Builds a package in memory and writes it: a zeroed header with magic and version, then one
 * record per input in the given order, each holding the compressed length, the tag and a zlib
 * stream, and last the checksum over the finished buffer. Before anything is read it refuses an
 * output that is also an input; micr and slav content is passed through hex_refusal and refused
 * when the tool's loader would reject it. The bytes go to a temporary file beside the target that
 * then replaces it.
 */
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/bytes.h"
#include "pack.h"
#include "pack_platform.h"
#include "package/package_format.h"
#include "package/section_unpack.h"

bool read_whole_file(const std::string& path, std::vector<unsigned char>& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The iterators stop at end of file or on an error; bad() tells a read error from the normal
    // end, and an empty file gives an empty vector and true.
    return !in.bad();
}

namespace {

int fail(const std::string& what)
{
    std::fprintf(stderr, "zevirez-pack: %s\n", what.c_str());
    return 1;
}

// Appends one record: length, tag, the zlib stream at default compression.
int append_section(std::vector<unsigned char>& package, const SectionInput& section)
{
    std::vector<unsigned char> content;
    if (!read_whole_file(section.path, content))
        return fail("cannot read " + section.path + ": " + std::strerror(errno));
    // Checked on the raw size, before compressing, since the limit applies to what the tool
    // inflates.
    if (content.size() > kMaxUnpackedSection)
        return fail(section.path + " is larger than the " + std::to_string(kMaxUnpackedSection) +
                    " bytes the tool unpacks");
    if (section.tag == "micr" || section.tag == "slav") {
        const std::string refusal = hex_refusal(content);
        if (!refusal.empty())
            return fail(section.path + (refusal.starts_with("line ") ? " " : ": ") + refusal +
                        ": the tool would refuse this " + section.tag + " section");
    }
    // compressBound gives the worst case; compress2 then lowers compressed_size to the real
    // length, which is what the record stores and how far the package grows.
    uLongf compressed_size = compressBound(uLong(content.size()));
    std::vector<unsigned char> compressed(compressed_size);
    if (compress2(compressed.data(), &compressed_size, content.data(), uLong(content.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
        return fail("cannot compress " + section.path);

    const size_t start = package.size();
    package.resize(start + kSectionHeaderSize + compressed_size);
    put_u32(package.data() + start, uint32_t(compressed_size));
    put_text(package.data() + start + 4, section.tag);
    std::memcpy(package.data() + start + kSectionHeaderSize, compressed.data(), compressed_size);
    std::printf("%s: %s, %zu bytes, compressed to %lu bytes\n", section.tag.c_str(),
                section.path.c_str(), content.size(), static_cast<unsigned long>(compressed_size));
    return 0;
}

// The input that `out_path` names too, by any path (a link, "./", another
// spelling), or null.
const SectionInput* input_at(const std::string& out_path, const std::vector<SectionInput>& sections)
{
    for (const SectionInput& section : sections)
        if (same_file(section.path, out_path))
            return &section;
    return nullptr;
}

} // namespace

int pack_write(const std::string& out_path, const std::vector<SectionInput>& sections)
{
    if (const SectionInput* input = input_at(out_path, sections))
        return fail("the output " + out_path + " is the input " + input->tag + "=" + input->path +
                    ": writing the package would destroy it");
    // The zeros also fill the checksum field, which stays zero until the checksum is computed.
    std::vector<unsigned char> package(kPackageHeaderSize, 0); // reserved bytes stay 0
    put_text(package.data(), kPackageMagic);
    put_text(package.data() + 4, kPackageVersion);
    for (const SectionInput& section : sections)
        if (append_section(package, section) != 0)
            return 1;
    // Computed only after every record is appended, because it covers them all; the field itself
    // still holds zeros at this point.
    put_u32(package.data() + kPackageChecksumOffset, package_checksum(package.data(), package.size()));

    // Written beside the target and renamed, so a failed run never leaves half a package.
    const std::string temporary = out_path + ".tmp" + std::to_string(getpid());
    std::FILE* out = std::fopen(temporary.c_str(), "wb");
    if (!out)
        return fail("cannot create " + temporary + ": " + std::strerror(errno));
    const bool written = std::fwrite(package.data(), 1, package.size(), out) == package.size();
    // fclose is checked too, since buffered bytes can fail to reach the disk only when the stream
    // is closed.
    if (std::fclose(out) != 0 || !written) {
        std::remove(temporary.c_str());
        return fail("cannot write " + temporary);
    }
    if (!replace_file(temporary, out_path)) {
        // Saved first, because remove() may overwrite errno before the message is built.
        const int error = errno;
        std::remove(temporary.c_str());
        return fail("cannot create " + out_path + ": " + std::strerror(error));
    }
    std::printf("%s: %zu sections, %zu bytes\n", out_path.c_str(), sections.size(), package.size());
    return 0;
}
