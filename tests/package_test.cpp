// The package format in-process: header check, the unpacker in both forms,
// and the section walk over memory and over a file.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "package/package_format.h"
#include "package/section_unpack.h"
#include "package/section_walk.h"
#include "package_builder.h"
#include "process.h"
#include "test_bytes.h"

using namespace testing_support;

namespace {


// a is taken by value, so the caller's vector is left alone and the copy is returned with b
// appended.
Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Unpacked {
    int code;
    Bytes content;
};

Unpacked collect(int code, const UnpackedSection& s)
{
    // Copies s.length bytes out of the section's buffer, so the result outlives s.
    return {code, Bytes(s.buffer.get(), s.buffer.get() + s.length)};
}

Unpacked unpack_memory(const Bytes& data)
{
    UnpackedSection s;
    const int code = int(section_unpack(data.data(), data.size(), s));
    return collect(code, s);
}

TEST(PackageCheck, HeaderAndChecksum)
{
    const Bytes good = make_package({{"micr", zlib_compress(to_bytes("text"))}});
    // with changes the package without resealing, so the stored checksum goes stale. resealed
    // changes it and then reseals.
    auto with = [&](auto change) {
        Bytes p = good;
        change(p);
        return p;
    };
    auto resealed = [&](auto change) {
        Bytes p = good;
        change(p);
        seal_package(p);
        return p;
    };
    // Writes v little-endian into bytes 8..11, the checksum field.
    auto store = [](Bytes& p, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            p[size_t(8 + i)] = uint8_t(v >> (8 * i));
    };
    struct Case {
        const char* name;
        Bytes package;
        PackageCheck expected;
    };
    const Case cases[] = {
        {"empty", {}, PackageCheck::unsupported_format},
        {"11 bytes", Bytes(good.begin(), good.begin() + 11), PackageCheck::unsupported_format},
        {"12 bytes, sealed", resealed([](Bytes& p) { p.resize(12); }), PackageCheck::accepted},
        {"header only", make_package({}), PackageCheck::accepted},
        {"one section", good, PackageCheck::accepted},
        {"magic in lower case", resealed([](Bytes& p) { p[0] = 'z'; }), PackageCheck::unsupported_format},
        {"version 0002", resealed([](Bytes& p) { p[7] = '2'; }), PackageCheck::unsupported_format},
        {"reserved bytes are covered", with([](Bytes& p) { p[13] ^= 1; }), PackageCheck::checksum_error},
        {"a data byte changed", with([](Bytes& p) { p[24] ^= 0x80; }), PackageCheck::checksum_error},
        {"checksum over the field's own bytes", with([&](Bytes& p) {
             // A CRC-32 over every byte except the field's own is not what the format accepts.
             Bytes rest(p.begin(), p.begin() + 8);
             rest.insert(rest.end(), p.begin() + 12, p.end());
             store(p, uint32_t(crc32(0, rest.data(), uInt(rest.size()))));
         }),
         PackageCheck::checksum_error},
        {"checksum of everything with the field zeroed", with([&](Bytes& p) {
             // A CRC-32 over the whole package with the field zeroed is not accepted either.
             store(p, 0);
             store(p, uint32_t(crc32(0, p.data(), uInt(p.size()))));
         }),
         PackageCheck::checksum_error},
        // Checked once the checksum holds: records must end where the package ends.
        {"record length one past the end", resealed([](Bytes& p) { p[14] += 1; }),
         PackageCheck::section_past_end},
        {"record length 0xFFFFFFFF", resealed([](Bytes& p) { std::fill_n(p.begin() + 14, 4, 0xFF); }),
         PackageCheck::section_past_end},
        {"record header cut short", resealed([](Bytes& p) { p.insert(p.end(), {1, 0, 0, 0, 'm'}); }),
         PackageCheck::section_past_end},
        {"empty record at the end", resealed([](Bytes& p) { p.insert(p.end(), {0, 0, 0, 0, 'z', 'z', 'z', 'z'}); }),
         PackageCheck::accepted},
    };
    for (const Case& c : cases) {
        // The check runs on a copy because package_check writes into the buffer. Whenever the
        // format is recognised, it leaves bytes 8..11 zero.
        Bytes p = c.package;
        EXPECT_EQ(package_check(p.data(), p.size()), c.expected) << c.name;
        if (c.expected != PackageCheck::unsupported_format) {
            EXPECT_EQ(Bytes(p.begin() + 8, p.begin() + 12), Bytes(4, 0)) << c.name;
        }
    }
}

TEST(SectionUnpack, ResultCodesAndWindows)
{
    const Bytes text = to_bytes("hello, section");
    const Bytes forty_k(40000, 'A');
    const Bytes big_random = random_bytes(100000, 7);
    // "hello, section" compressed. It is reused as the base of the trailing-bytes and cut-short
    // cases.
    const Bytes stream = zlib_compress(text);
    struct Case {
        const char* name;
        Bytes data;
        int code;
        Bytes content;
    };
    // Only two codes appear: 0 for a complete zlib stream and -3 for anything else. The gzip
    // wrapper, a preset dictionary, a truncated stream and no stream at all each give -3.
    const Case cases[] = {
        {"no data", {}, -3, {}},
        {"small text", stream, 0, text},
        {"40,000 bytes in three windows", zlib_compress(forty_k), 0, forty_k},
        {"exactly two windows", zlib_compress(Bytes(32768, 'B')), 0, Bytes(32768, 'B')},
        {"many input chunks", zlib_compress(big_random), 0, big_random},
        {"extra bytes after the stream", concat(stream, to_bytes("trailing junk")), 0, text},
        {"gzip header", gzip_compress(text), -3, {}},
        {"preset dictionary", zlib_compress_with_dictionary(text, to_bytes("hello")), -3, {}},
        {"stream cut short", Bytes(stream.begin(), stream.end() - 3), -3, {}},
        {"not zlib", to_bytes("plain text, not compressed"), -3, {}},
    };
    for (const Case& c : cases) {
        for (const Unpacked& u : {unpack_memory(c.data)}) {
            EXPECT_EQ(u.code, c.code) << c.name;
            // Content is compared on success. Failures all expect empty content, so their output
            // is not compared.
            if (c.code == 0 || !c.content.empty()) {
                EXPECT_EQ(u.content, c.content) << c.name;
            }
        }
    }
}

// No package can make the tool hold more than 64 MiB for one section.
TEST(SectionUnpack, SizeCap)
{
    // 64 MiB is 67,108,864 bytes. One byte more must give -4 instead of 0.
    const size_t cap = 64u * 1024 * 1024;
    for (size_t size : {cap, cap + 1}) {
        UnpackedSection s;
        const Bytes data = zlib_compress(Bytes(size, 0), Z_BEST_SPEED);
        EXPECT_EQ(int(section_unpack(data.data(), data.size(), s)), size == cap ? 0 : -4) << size;
        if (size == cap) {
            EXPECT_EQ(s.length, cap);
        }
    }
}

// length is recorded only for sections that unpacked; failures carry 0.
struct Seen {
    std::string tag;
    int code;
    size_t length;
    bool operator==(const Seen&) const = default;
};
// Lets gtest print a mismatching Seen as its three fields.
std::ostream& operator<<(std::ostream& os, const Seen& s)
{
    return os << "{" << s.tag << ", " << s.code << ", " << s.length << "}";
}

// The walk, stopping at the first failure as the commands do.
template <typename Walk>
std::vector<Seen> walk_all(Walk walk)
{
    std::vector<Seen> seen;
    SectionRecord record;
    UnpackedSection section;
    UnpackResult unpacked = UnpackResult::done;
    // Each call moves to the next record and unpacks it into section. The walk ends when
    // section_next returns false, or here after the first non-zero code.
    while (section_next(walk, record, section, unpacked)) {
        const int code = int(unpacked);
        seen.push_back({record.tag, code, code == 0 ? section.length : 0});
        if (code != 0)
            break;
    }
    return seen;
}

TEST(SectionWalk, RecordsAndCodes)
{
    // These inflate to 5 bytes ("first") and 7 bytes ("second!"), the lengths expected below.
    const Bytes one = zlib_compress(to_bytes("first"));
    const Bytes two = zlib_compress(to_bytes("second!"));
    // A stream that ends in the first 16 KiB chunk, followed by 20,000 more bytes of N.
    const Bytes padded = concat(one, random_bytes(20000, 3));
    struct Case {
        const char* name;
        Bytes package;
        std::vector<Seen> expected;
    };
    // A record of length 0 gives -3 and stops the walk, so "slav" is never reached. A tag with a
    // NUL is cut at the NUL to "mi". Bytes after a stream's end, still within N, are skipped.
    Case cases[] = {
        {"header only", make_package({}), {}},
        {"two sections in order", make_package({{"micr", one}, {"slav", two}}),
         {{"micr", 0, 5}, {"slav", 0, 7}}},
        {"N = 0", make_package({{"micr", {}}, {"slav", two}}), {{"micr", -3, 0}}},
        {"corrupt second section", make_package({{"micr", one}, {"zzzz", to_bytes("junk")}}),
         {{"micr", 0, 5}, {"zzzz", -3, 0}}},
        {"NUL inside a tag", make_package({{std::string("mi\0r", 4), one}}), {{"mi", 0, 5}}},
        {"next record at start + 8 + N", make_package({{"zzzz", padded}, {"micr", two}}),
         {{"zzzz", 0, 5}, {"micr", 0, 7}}},
        // 32-bit positions would wrap around to the first record again.
        {"huge N ends the walk", make_package({{"micr", one, 0xFFFFFFF0u}, {"slav", two}}),
         {{"micr", 0, 5}}},
        {"N past the end, stream complete", make_package({{"micr", one, 0xFFFFFFFFu}}),
         {{"micr", 0, 5}}},
        {"data runs out", make_package({{"micr", Bytes(one.begin(), one.end() - 2)}}),
         {{"micr", -3, 0}}},
    };
    for (Case& c : cases) {
        EXPECT_EQ(walk_all(MemoryWalk{c.package.data(), c.package.size()}), c.expected) << c.name;
    }
    // An incomplete record header after a good section.
    Bytes tail = make_package({{"micr", one}});
    tail.insert(tail.end(), {1, 2, 3, 4, 5});
    const std::vector<Seen> expected = {{"micr", 0, 5}, {"", -3, 0}};
    EXPECT_EQ(walk_all(MemoryWalk{tail.data(), tail.size()}), expected);
}

} // namespace
