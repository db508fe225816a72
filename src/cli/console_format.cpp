/*
 * Formats console lines for a small set of conversions without calling vfprintf. console_format
 * copies literal text up to each '%', reads an optional 0 flag and a width of up to 64, then turns
 * the argument into digits in a 16-byte field written backwards from its end. Output checks for
 * room before every copy. Running out of cap, or meeting any unsupported conversion, returns -1 at
 * once and leaves the bytes already written in the buffer.
 */
#include "cli/console_format.h"

#include <cstdint>
#include <cstring>

namespace {

// Widths above 64 are refused while they are read, so accumulating the width cannot overflow an
// int.
constexpr int kMaxWidth = 64;

// A cursor into the caller's buffer; put and pad write nothing when their bytes would not fit
// before end.
struct Output {
    char* at;
    char* end;
    bool put(const char* text, size_t length)
    {
        // Compared as sizes, so a length larger than the room left fails rather than wrapping.
        if (length > size_t(end - at))
            return false;
        std::memcpy(at, text, length);
        at += length;
        return true;
    }
    bool pad(char fill, int count)
    {
        // A negative or zero count, as when the text is wider than the width, pads nothing and
        // succeeds.
        if (count <= 0)
            return true;
        if (size_t(count) > size_t(end - at))
            return false;
        std::memset(at, fill, size_t(count));
        at += count;
        return true;
    }
};

// Digits of `value`, written backwards ending at `end`. The base is a
// constant in each loop, so no digit costs a division instruction.
char* decimal_digits(char* end, uint32_t value)
{
    // A do-while, so a value of zero still yields the single digit '0'.
    do {
        *--end = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return end;
}

char* hex_digits(char* end, uint32_t value, bool upper)
{
    static constexpr char kLower[] = "0123456789abcdef";
    static constexpr char kUpper[] = "0123456789ABCDEF";
    const char* set = upper ? kUpper : kLower;
    // Takes four bits per digit: 0x1a2b yields b, 2, a, 1 from the end backwards, which reads
    // 1a2b.
    do {
        *--end = set[value & 15];
        value >>= 4;
    } while (value != 0);
    return end;
}

} // namespace

int console_format(char* out, size_t cap, const char* format, va_list args)
{
    Output o{out, out + cap};
    const char* p = format;
    while (*p != '\0') {
        const char* percent = std::strchr(p, '%');
        // With no further '%', the whole rest of the format is literal text.
        const size_t literal = percent ? size_t(percent - p) : std::strlen(p);
        if (!o.put(p, literal))
            return -1;
        if (!percent)
            break;
        p = percent + 1;
        bool zero = false;
        // Only a 0 directly after '%' is the flag; other digits start the width.
        if (*p == '0') {
            zero = true;
            ++p;
        }
        int width = 0;
        while (*p >= '0' && *p <= '9') {
            width = width * 10 + (*p++ - '0');
            if (width > kMaxWidth)
                return -1;
        }
        const char conversion = *p;
        // A lone '%' at the end of the format is refused.
        if (conversion == '\0')
            return -1;
        ++p;
        // Sixteen bytes hold the longest digits produced: 4294967295 has 10 decimal digits and
        // 0xffffffff has 8 hex digits.
        char field[16];
        char* const field_end = field + sizeof field;
        const char* text = nullptr;
        size_t length = 0;
        bool negative = false;
        switch (conversion) {
        case '%':
            // A literal percent takes no flag or width.
            if (zero || width != 0)
                return -1;
            text = "%";
            length = 1;
            break;
        case 'd': {
            const int value = va_arg(args, int);
            negative = value < 0;
            // In unsigned arithmetic so that the most negative value has a magnitude.
            const uint32_t magnitude = negative ? 0u - uint32_t(value) : uint32_t(value);
            text = decimal_digits(field_end, magnitude);
            length = size_t(field_end - text);
            break;
        }
        case 'u':
            text = decimal_digits(field_end, va_arg(args, unsigned));
            length = size_t(field_end - text);
            break;
        case 'x':
        case 'X':
            text = hex_digits(field_end, va_arg(args, unsigned), conversion == 'X');
            length = size_t(field_end - text);
            break;
        case 'c':
            // The 0 flag is refused for %c and %s, but a width still pads them with spaces.
            if (zero)
                return -1;
            field[0] = char(va_arg(args, int));
            text = field;
            length = 1;
            break;
        case 's':
            if (zero)
                return -1;
            text = va_arg(args, const char*);
            // A null string prints as (null) rather than being read.
            if (text == nullptr)
                text = "(null)";
            length = std::strlen(text);
            break;
        default:
            return -1;
        }
        // The sign takes one column of the width. For example, %5d with -42 gives fill 2, printed
        // as '  -42', and %05d with -42 prints '-0042'.
        const int fill = width - int(length) - (negative ? 1 : 0);
        // Zeros go between the sign and the digits, spaces before both.
        if (!zero && !o.pad(' ', fill))
            return -1;
        if (negative && !o.put("-", 1))
            return -1;
        if (zero && !o.pad('0', fill))
            return -1;
        if (!o.put(text, length))
            return -1;
    }
    // The count of bytes written; no terminator is added.
    return int(o.at - out);
}
