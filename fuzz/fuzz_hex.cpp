// Intel HEX from hostile text: both record readers and hex_load. Where the
// two sources must agree (text without NUL bytes), a difference is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/hex.h"

namespace {

bool same_record(const hex_record& a, const hex_record& b)
{
    return a.address == b.address && a.count == b.count && a.type == b.type &&
           a.checksum == b.checksum && std::memcmp(a.data, b.data, size_t(a.count)) == 0;
}

// Reads record after record from both forms until one ends; the stream's end
// (-2) stands where the text's end reads as an empty line (-5).
void compare_readers(const uint8_t* data, size_t size)
{
    std::FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!stream)
        return;
    HexCursor cursor{data, data + size};
    // Every read but the last consumes at least one byte.
    for (size_t reads = 0; reads <= size + 1; ++reads) {
        hex_record from_file, from_text;
        const int file_result = hex_read_record_file(&from_file, stream);
        const int text_result = hex_read_record_text(&from_text, &cursor);
        if (from_file.count < 0 || from_file.count > 255 || from_text.count < 0 ||
            from_text.count > 255)
            std::abort();
        if (file_result == -2) {
            if (text_result != -5 || cursor.next != cursor.end)
                std::abort();
            std::fclose(stream);
            return;
        }
        if (file_result != text_result || (file_result == 0 && !same_record(from_file, from_text)))
            std::abort();
    }
    std::abort();
}

void compare_loads(const uint8_t* data, size_t size)
{
    FlashLoad from_text;
    const int text_result = hex_load(from_text, nullptr, data, size);
    std::FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!stream)
        return;
    FlashLoad from_file;
    const int file_result = hex_load(from_file, stream, nullptr, 0);
    std::fclose(stream);
    if (text_result != file_result)
        std::abort();
    if (text_result == 0 &&
        (from_text.bank_marks != from_file.bank_marks ||
         std::memcmp(from_text.flash_image.get(), from_file.flash_image.get(), kFlashImageSize) != 0))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The loader's progress lines are of no interest here.
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The text form reads exactly `size` bytes: a heap copy of that size lets
    // the address sanitizer see any read past the end.
    uint8_t* text = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    std::memcpy(text, data, size);
    if (std::memchr(text, 0, size) == nullptr && size > 0) {
        compare_readers(text, size);
        compare_loads(text, size);
    } else {
        FlashLoad load;
        hex_load(load, nullptr, text, size);
        HexCursor cursor{text, text + size};
        hex_record record;
        while (cursor.next < cursor.end)
            hex_read_record_text(&record, &cursor);
    }
    std::free(text);
    return 0;
}
