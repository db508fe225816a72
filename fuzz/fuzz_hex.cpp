// Intel HEX from hostile text: both record readers, and hex_load against
// hex_load_reference, the loader that reads record by record through them.
//
// Where the two readers must agree (text without NUL bytes), a difference is
// a finding. hex_load must match the reference in everything, for text and
// for streams read as lines or in blocks (of sizes that put block ends all
// over small inputs), streams that come in short reads and streams that fail
// part way: the same result, console output, image, bank marks and extents.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "firmware/hex_lines.h"
#include "firmware/hex_load.h"
#include "firmware/hex_records.h"

namespace {

bool same_record(const HexRecord& a, const HexRecord& b)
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
        HexRecord from_file, from_text;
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

// A stream over the input that hands it out in reads of at most `chunk`
// bytes and fails with EIO once `fail_at` bytes are out.
struct ScriptedStream {
    const uint8_t* data;
    size_t size;
    size_t chunk;
    size_t fail_at;
    size_t pos = 0;

    static ssize_t read(void* cookie, char* buffer, size_t want)
    {
        auto* self = static_cast<ScriptedStream*>(cookie);
        if (self->pos >= self->fail_at) {
            errno = EIO;
            return -1;
        }
        const size_t n = std::min({want, self->chunk, self->size - self->pos,
                                   self->fail_at - self->pos});
        std::memcpy(buffer, self->data + self->pos, n);
        self->pos += n;
        return ssize_t(n);
    }

    std::FILE* open()
    {
        cookie_io_functions_t io{};
        io.read = &ScriptedStream::read;
        return fopencookie(this, "r", io);
    }
};

struct Script {
    size_t chunk;
    size_t fail_at;
};

struct Outcome {
    bool result = false;
    std::string out;
    FlashLoad load;
};

// What hex_load (or the reference) does with the text, or with a stream
// over it that follows `script`: its console output caught on the way.
enum class Loader { reference, fast_lines, fast_blocks };

Outcome run(Loader loader, const uint8_t* text, size_t size, const Script* script,
            size_t block_size)
{
    Outcome o;
    char* caught = nullptr;
    size_t caught_size = 0;
    std::FILE* capture = open_memstream(&caught, &caught_size);
    if (!capture)
        std::abort();
    std::FILE* const console = stdout;
    stdout = capture;
    ScriptedStream scripted{text, size, script ? script->chunk : 0, script ? script->fail_at : 0};
    std::FILE* stream = script ? scripted.open() : nullptr;
    if (script && !stream)
        std::abort();
    const uint8_t* from_text = script ? nullptr : text;
    switch (loader) {
    case Loader::reference:
        o.result = hex_load_reference(o.load, stream, from_text, size);
        break;
    case Loader::fast_lines:
        // The text form has one way only: hex_load's.
        o.result = script ? hex_load_reading(o.load, stream, nullptr, 0, HexStreamReading::lines)
                          : hex_load(o.load, nullptr, from_text, size);
        break;
    case Loader::fast_blocks:
        o.result = hex_load_reading(o.load, stream, from_text, size, HexStreamReading::blocks,
                                    block_size);
        break;
    }
    if (stream)
        std::fclose(stream);
    std::fflush(capture);
    stdout = console;
    std::fclose(capture);
    o.out.assign(caught, caught_size);
    std::free(caught);
    return o;
}

void expect_same(const Outcome& expected, const Outcome& got)
{
    if (got.result != expected.result || got.out != expected.out)
        std::abort();
    if (!expected.load.flash_image || !got.load.flash_image)
        std::abort();
    if (std::memcmp(got.load.flash_image.get(), expected.load.flash_image.get(),
                    kFlashImageSize) != 0 ||
        got.load.bank_marks != expected.load.bank_marks)
        std::abort();
    for (size_t n = 0; n < size_t(kFlashBankCount); ++n)
        if (got.load.bank_extents[n].low != expected.load.bank_extents[n].low ||
            got.load.bank_extents[n].high != expected.load.bank_extents[n].high)
            std::abort();
}

// A hash of the input that picks the script and block size of the second
// stream run, so that they vary with the input.
uint32_t input_hash(const uint8_t* data, size_t size)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; ++i)
        h = (h ^ data[i]) * 16777619u;
    return h ^ uint32_t(size);
}

void compare_loads(const uint8_t* text, size_t size)
{
    // From memory.
    expect_same(run(Loader::reference, text, size, nullptr, 0),
                run(Loader::fast_lines, text, size, nullptr, 0));
    // A stream read whole, and one read in short reads that may fail.
    const uint32_t h = input_hash(text, size);
    const Script whole{size + 1, size_t(-1)};
    const Script rough{h % 5 == 0 ? size_t(4096) : 1 + (h >> 3) % 97,
                       (h >> 10) % 3 == 0 ? (h >> 12) % (size + 1) : size_t(-1)};
    const size_t blocks[] = {kHexLineMax + 1, kHexLineMax + 1 + (h >> 20) % 600};
    for (const Script* script : {&whole, &rough}) {
        const Outcome expected = run(Loader::reference, text, size, script, 0);
        expect_same(expected, run(Loader::fast_lines, text, size, script, 0));
        expect_same(expected, run(Loader::fast_blocks, text, size, script,
                                  script == &whole ? blocks[0] : blocks[1]));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The loaders' console lines are caught for each run; nothing else goes out.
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
    if (std::memchr(text, 0, size) == nullptr && size > 0)
        compare_readers(text, size);
    compare_loads(text, size);
    std::free(text);
    return 0;
}
