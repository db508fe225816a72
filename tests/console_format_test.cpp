// The console's own formatter must print exactly what printf prints, and hand
// everything it does not handle back to printf.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "cli/console.h"
#include "cli/console_format.h"

namespace {

// What console_format makes of it, or "<printf>" where it declines.
__attribute__((format(printf, 2, 3))) std::string ours(size_t cap, const char* format, ...)
{
    // The capacity is clamped to this buffer, so a larger cap still keeps the formatter inside the
    // array.
    char out[1024];
    va_list args;
    va_start(args, format);
    const int length = console_format(out, cap < sizeof out ? cap : sizeof out, format, args);
    va_end(args);
    // A negative length means the formatter declined and printf would do the work; the marker
    // makes that visible in the comparisons.
    return length < 0 ? "<printf>" : std::string(out, size_t(length));
}

// The reference output: vsnprintf into a buffer far larger than any tested line.
__attribute__((format(printf, 1, 2))) std::string theirs(const char* format, ...)
{
    char out[1024];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(out, sizeof out, format, args);
    va_end(args);
    return std::string(out, size_t(length));
}

// For formats the compiler would reject at a printf call: no arguments taken.
std::string ours_unchecked(size_t cap, const char* format, ...)
{
    char out[64];
    va_list args;
    va_start(args, format);
    const int length = console_format(out, cap, format, args);
    va_end(args);
    return length < 0 ? "<printf>" : std::string(out, size_t(length));
}

// Room well above every tested line, so running out of space is tested only in
// DeclinesTextThatDoesNotFit.
constexpr size_t kRoom = 512;

TEST(ConsoleFormat, NumbersAsPrintfPrintsThem)
{
    // The values cover signs, the step to one more digit (9 to 10, 999999 to 1000000), and
    // INT_MIN, whose magnitude no int can hold. The unsigned copy keeps the bits, so -1 prints as
    // ffffffff under %x.
    const int values[] = {0, 1, -1, 9, 10, -10, 255, 4096, 0x12345, 999999, 1000000,
                          INT_MAX, INT_MIN, INT_MIN + 1};
    for (const int v : values) {
        const unsigned u = unsigned(v);
        EXPECT_EQ(ours(kRoom, "%d", v), theirs("%d", v)) << v;
        EXPECT_EQ(ours(kRoom, "%u", u), theirs("%u", u)) << v;
        EXPECT_EQ(ours(kRoom, "%x", u), theirs("%x", u)) << v;
        EXPECT_EQ(ours(kRoom, "%X", u), theirs("%X", u)) << v;
        EXPECT_EQ(ours(kRoom, "%06x", u), theirs("%06x", u)) << v;
        EXPECT_EQ(ours(kRoom, "%02X", u), theirs("%02X", u)) << v;
        EXPECT_EQ(ours(kRoom, "%5d", v), theirs("%5d", v)) << v;
        EXPECT_EQ(ours(kRoom, "%05d", v), theirs("%05d", v)) << v;
        EXPECT_EQ(ours(kRoom, "%12x|", u), theirs("%12x|", u)) << v;
        // A width smaller than the number, as in %1d, prints every digit, as printf does.
        EXPECT_EQ(ours(kRoom, "%1d", v), theirs("%1d", v)) << v;
    }
}

TEST(ConsoleFormat, LinesOfTheToolAsPrintfPrintsThem)
{
    EXPECT_EQ(ours(kRoom, "Read %d bytes, %d done out of %d\n", 1024, 2048, 2097152),
              theirs("Read %d bytes, %d done out of %d\n", 1024, 2048, 2097152));
    EXPECT_EQ(ours(kRoom, "CRC is %x\n", 0xDEADBEEFu), theirs("CRC is %x\n", 0xDEADBEEFu));
    EXPECT_EQ(ours(kRoom, "Got data, '%s'\n", "ECUREPLYU!AMBOOTLOADER"),
              theirs("Got data, '%s'\n", "ECUREPLYU!AMBOOTLOADER"));
    // An empty %s adds nothing, and %c prints a newline as one byte.
    EXPECT_EQ(ours(kRoom, "%s%s|%c%c", "", "abc", 'x', '\n'), theirs("%s%s|%c%c", "", "abc", 'x', '\n'));
    EXPECT_EQ(ours(kRoom, "100%% done, %d%%\n", 7), theirs("100%% done, %d%%\n", 7));
    EXPECT_EQ(ours(kRoom, "no conversion at all"), theirs("no conversion at all"));
    EXPECT_EQ(ours_unchecked(kRoom, ""), "");
}

TEST(ConsoleFormat, DeclinesWhatItDoesNotHandle)
{
    // Length modifiers, flags other than 0, precision, a star width, %p and floating-point
    // conversions all return -1.
    EXPECT_EQ(ours(kRoom, "%ld", 5L), "<printf>");
    EXPECT_EQ(ours(kRoom, "%zu", size_t(5)), "<printf>");
    EXPECT_EQ(ours(kRoom, "%-5d|", 5), "<printf>");
    EXPECT_EQ(ours(kRoom, "%+d", 5), "<printf>");
    EXPECT_EQ(ours(kRoom, "%.2f", 1.5), "<printf>");
    EXPECT_EQ(ours(kRoom, "%p", static_cast<void*>(nullptr)), "<printf>");
    EXPECT_EQ(ours(kRoom, "%*d", 3, 5), "<printf>");
    EXPECT_EQ(ours(kRoom, "%.3s", "abcdef"), "<printf>");
    // A width beyond what the formatter pads makes it decline rather than pad part of the way.
    EXPECT_EQ(ours(kRoom, "%99d", 5), "<printf>"); // wider than it pads
    // A trailing % or an unfinished conversion makes the formatter decline too.
    EXPECT_EQ(ours_unchecked(kRoom, "ends in %"), "<printf>");
    EXPECT_EQ(ours_unchecked(kRoom, "ends in %05"), "<printf>");
}

TEST(ConsoleFormat, DeclinesTextThatDoesNotFit)
{
    const std::string line = theirs("Read %d bytes, %d done\n", 1024, 4096);
    // A capacity equal to the text's length is enough, so no terminating byte has to fit. One byte
    // less declines.
    EXPECT_EQ(ours(line.size(), "Read %d bytes, %d done\n", 1024, 4096), line);
    EXPECT_EQ(ours(line.size() - 1, "Read %d bytes, %d done\n", 1024, 4096), "<printf>");
    // Example: "%06x" of 1 gives six characters, "000001", which cannot fit in 3.
    EXPECT_EQ(ours(3, "%06x", 1u), "<printf>");
    EXPECT_EQ(ours(0, "a"), "<printf>");
    // An empty format fits in a capacity of 0 and yields an empty string.
    EXPECT_EQ(ours_unchecked(0, ""), "");
}

// Through the console: what the formatter declines still comes out whole.
TEST(ConsoleFormat, ConsoleLinePrintsDeclinedAndLongLinesInFull)
{
    // The %ld conversion and the 3000-character line each make the formatter decline. The captured
    // output shows that console_log still prints both in full, in order with the line it formats
    // itself.
    const std::string long_text(3000, 'u');
    testing::internal::CaptureStdout();
    console_log("%ld and %d\n", 123456789012L, -4);
    console_log("[%s]\n", long_text.c_str());
    console_log("Read %d bytes\n", 1024);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "123456789012 and -4\n[" + long_text + "]\nRead 1024 bytes\n");
}

} // namespace
