// Records for hex_load: lines cut as the record readers cut them, the usual
// well-formed line decoded in place, every other one parsed the careful way.
//
// Why the fast way gives the careful parse's results: it takes a line only
// when its colon is followed by 10 + 2 x count hexadecimal digits (count
// being the first two) and their bytes add up to zero. None of those
// characters is a NUL, CR or LF, so the careful parse sees at least all of
// them, finds the line long enough, reads every field as plain hexadecimal
// digits and accepts the checksum: the same record, result 0. Anything else
// (a bad checksum too) goes to the careful parse.
#include "firmware/hex_lines.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "base/bytes.h"
#include "base/file_open.h"

// SSE2 where the target has it (x86-64 always); ZEVIREZ_HEX_SCALAR tries
// the plain decoder on such a target.
#if defined(__SSE2__) && !defined(ZEVIREZ_HEX_SCALAR)
#include <emmintrin.h>
#define ZEVIREZ_HEX_SSE2 1
#endif

namespace {

// The shortest record: colon, count, address, type and checksum.
constexpr size_t kShortestRecord = 11;

// The characters the decoder reads for a record whose digits (after the
// colon) number `digits`: the colon and whole 16-character loads.
constexpr size_t decoder_reach(size_t digits)
{
#ifdef ZEVIREZ_HEX_SSE2
    return 1 + (digits + 15) / 16 * 16;
#else
    return 1 + digits;
#endif
}

// The length of a line whose record ends at `end` when LF, CR LF or a CR
// alone follows it there (two bytes from `end` on may be read).
inline bool line_ends_at(const uint8_t* line, size_t end, size_t& line_length)
{
    if (line[end] == '\n')
        line_length = end + 1;
    else if (line[end] == '\r')
        line_length = line[end + 1] == '\n' ? end + 2 : end + 1;
    else
        return false;
    return true;
}

// The address and the type in a decoded record's first four bytes (count,
// address high and low, type; the first in the low byte).
inline uint16_t header_address(uint32_t header)
{
    return uint16_t((header & 0xFF00) | (header >> 16 & 0xFF));
}
inline int32_t header_type(uint32_t header) { return int32_t(header >> 24); }

// The count of the record at `line` (of which 3 bytes or more may be read)
// when its colon and count digits are there, else -1.
int record_count(const uint8_t* line)
{
    if (line[0] != ':')
        return -1;
    const int high = kHexDigitValues[line[1]];
    const int low = kHexDigitValues[line[2]];
    return (high | low) < 0 ? -1 : high << 4 | low;
}

#ifdef ZEVIREZ_HEX_SSE2
// The values of 16 characters that are digits and, in `is_digit`, 0xFF for
// each that is one (the value of any other is of no use).
[[gnu::always_inline]] inline __m128i nibble_values(__m128i chars, __m128i& is_digit)
{
    // As unsigned bytes: a digit is 0-9 past '0', a letter (made lower
    // case) 0-5 past 'a'.
    const __m128i zero = _mm_setzero_si128();
    const __m128i digit = _mm_sub_epi8(chars, _mm_set1_epi8('0'));
    const __m128i letter =
        _mm_sub_epi8(_mm_or_si128(chars, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    is_digit = _mm_or_si128(_mm_cmpeq_epi8(_mm_subs_epu8(digit, _mm_set1_epi8(9)), zero),
                            _mm_cmpeq_epi8(_mm_subs_epu8(letter, _mm_set1_epi8(5)), zero));
    // A digit's letter value is 0xD9 or more, a letter's digit value 0x11 or more.
    return _mm_min_epu8(digit, _mm_add_epi8(letter, _mm_set1_epi8(10)));
}

[[gnu::always_inline]] inline __m128i nibble_values(__m128i chars, uint32_t& valid)
{
    __m128i is_digit;
    const __m128i values = nibble_values(chars, is_digit);
    valid = uint32_t(_mm_movemask_epi8(is_digit));
    return values;
}

// Pairs of nibble values (0-15) into bytes, one in the low half of each 16-bit lane.
[[gnu::always_inline]] inline __m128i pair_bytes(__m128i nibbles)
{
    return _mm_and_si128(_mm_or_si128(_mm_slli_epi16(nibbles, 4), _mm_srli_epi16(nibbles, 8)),
                         _mm_set1_epi16(0x00FF));
}

// 16 bytes of 0xFF, then 16 of 0: from `16 - n` on, a mask that keeps n bytes.
alignas(16) constexpr uint8_t kKeep[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Up to 32 of the record's digits from `chars` into up to 16 bytes, with
// the digits past `left` neither read nor looked at, nor their bytes kept.
[[gnu::always_inline]] inline __m128i decode_step(const uint8_t* chars, size_t left, uint32_t& bad)
{
    uint32_t valid_low = 0, valid_high = 0xFFFF;
    const __m128i low =
        nibble_values(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chars)), valid_low);
    __m128i high = _mm_setzero_si128();
    if (left > 16)
        high = nibble_values(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + 16)),
                             valid_high);
    uint32_t valid = valid_low | valid_high << 16;
    __m128i bytes = _mm_packus_epi16(pair_bytes(low), pair_bytes(high));
    if (left < 32) {
        valid |= ~uint32_t(0) << left;
        bytes = _mm_and_si128(
            bytes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeep + 16 - left / 2)));
    }
    bad |= ~valid;
    return bytes;
}

// What decode_line and decode_digits make of a record of 16 bytes (":10",
// 40 more digits, then LF, CR LF or CR), without their general lengths: the line
// length, the header and the 16 data bytes at `data`. The digits are read in
// three loads of 16 from the count on, so 49 characters must be readable.
constexpr size_t kRecord16Reach = 49;

[[gnu::always_inline]] inline bool decode_record16(const uint8_t* line, size_t& line_length,
                                                   uint32_t& header, uint8_t* data)
{
    // Whole words compared: this runs for nearly every line of a file.
    if ((get_u32(line) & 0xFFFFFF) != (':' | '1' << 8 | '0' << 16))
        return false;
    if (get_u16(line + 43) == ('\r' | '\n' << 8))
        line_length = 45;
    else if (line[43] == '\n' || line[43] == '\r')
        line_length = 44;
    else
        return false;
    const auto chars = [line](size_t at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + at));
    };
    __m128i digits1, digits2, digits3;
    const __m128i n1 = nibble_values(chars(1), digits1);
    const __m128i n2 = nibble_values(chars(17), digits2);
    const __m128i n3 = nibble_values(chars(33), digits3);
    // The third load's digits are its first ten; the line end and what follows are not.
    const __m128i past_digits = _mm_set_epi32(-1, int(0xFFFF0000), 0, 0);
    if (_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(digits1, digits2),
                                        _mm_or_si128(digits3, past_digits))) != 0xFFFF)
        return false;
    const __m128i zero = _mm_setzero_si128();
    // Bytes 0-15 (count, address, type, data 0-11), then 16-20 (data 12-15, checksum).
    const __m128i first = _mm_packus_epi16(pair_bytes(n1), pair_bytes(n2));
    const __m128i last =
        _mm_and_si128(_mm_packus_epi16(pair_bytes(n3), zero), _mm_set_epi64x(0, 0xFFFFFFFFFF));
    const __m128i sum = _mm_add_epi64(_mm_sad_epu8(first, zero), _mm_sad_epu8(last, zero));
    const unsigned total =
        unsigned(_mm_cvtsi128_si32(sum)) + unsigned(_mm_cvtsi128_si32(_mm_srli_si128(sum, 8)));
    if ((total & 0xFF) != 0)
        return false;
    header = uint32_t(_mm_cvtsi128_si32(first));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(data),
                     _mm_or_si128(_mm_srli_si128(first, 4), _mm_slli_si128(last, 12)));
    return true;
}
#endif

// The record whose `digits` characters (an even number, at least 10) follow
// the colon at `chars - 1`, when all are digits and its bytes add up to zero
// (a right checksum): its first four bytes in `header` (count, address high
// and low, type; the first in the low byte), the rest (data, checksum) at `data`.
[[gnu::always_inline]] inline bool decode_digits(const uint8_t* chars, size_t digits,
                                                 uint32_t& header, uint8_t* data)
{
#ifdef ZEVIREZ_HEX_SSE2
    // Each step's bytes are stored with the next's, four bytes down: the
    // data starts a whole store, which the copy into the image reads whole.
    uint32_t bad = 0;
    __m128i before = decode_step(chars, digits, bad);
    __m128i sum = _mm_sad_epu8(before, _mm_setzero_si128());
    header = uint32_t(_mm_cvtsi128_si32(before));
    size_t i = 32;
    for (; i < digits; i += 32) {
        const __m128i bytes = decode_step(chars + i, digits - i, bad);
        sum = _mm_add_epi64(sum, _mm_sad_epu8(bytes, _mm_setzero_si128()));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(data + i / 2 - 16),
                         _mm_or_si128(_mm_srli_si128(before, 4), _mm_slli_si128(bytes, 12)));
        before = bytes;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(data + i / 2 - 16), _mm_srli_si128(before, 4));
    const unsigned total =
        unsigned(_mm_cvtsi128_si32(sum)) + unsigned(_mm_cvtsi128_si32(_mm_srli_si128(sum, 8)));
    return bad == 0 && (total & 0xFF) == 0;
#else
    int bad = 0;
    unsigned total = 0;
    header = 0;
    for (size_t i = 0; i < digits / 2; ++i) {
        const int high = kHexDigitValues[chars[2 * i]];
        const int low = kHexDigitValues[chars[2 * i + 1]];
        bad |= high | low;
        const uint8_t byte = uint8_t(high << 4 | low);
        if (i < 4)
            header |= uint32_t(byte) << (8 * i);
        else
            data[i - 4] = byte;
        total += byte;
    }
    return bad >= 0 && (total & 0xFF) == 0;
#endif
}

} // namespace

HexRecordReader::HexRecordReader(std::FILE* stream, const uint8_t* text, size_t text_length,
                                 HexStreamReading reading, size_t block_size)
    : mode_(Mode::text), stream_(stream),
      cursor_{text, text + (text != nullptr ? text_length : 0)}
{
    if (reading == HexStreamReading::records) {
        mode_ = Mode::records;
        return;
    }
    if (stream == nullptr)
        return;
    // A stream already at its end is left to hex_get_line, which reads no further
    // (a large fread would try once more).
    const bool blocks = !std::feof(stream) &&
                        (reading == HexStreamReading::blocks ||
                         (reading == HexStreamReading::automatic && file_size(stream) >= 0));
    mode_ = Mode::lines;
    if (blocks) {
        block_size_ = std::max(block_size, kHexLineMax + 1);
        // Without the memory, lines do the same work.
        block_.reset(new (std::nothrow) uint8_t[kHexLineMax + block_size_]);
        if (block_)
            mode_ = Mode::blocks;
    }
}

HexRecordReader::~HexRecordReader() = default;

int HexRecordReader::next(HexRecordRef& record)
{
    switch (mode_) {
    case Mode::blocks:
        return next_block(record);
    case Mode::lines:
        return next_line(record);
    case Mode::records:
        return next_record(record);
    case Mode::text:
        break;
    }
    return next_text(record);
}

[[gnu::always_inline]] inline bool HexRecordReader::decode_record(const uint8_t* line,
                                                                  size_t available,
                                                                  HexRecordRef& record)
{
    if (available < kShortestRecord)
        return false;
    const int count = record_count(line);
    if (count < 0)
        return false;
    const size_t digits = 10 + 2 * size_t(count);
    uint32_t header = 0;
    if (decoder_reach(digits) > available || !decode_digits(line + 1, digits, header, decoded_))
        return false;
    record.count = count;
    record.address = header_address(header);
    record.type = header_type(header);
    record.data = decoded_;
    return true;
}

[[gnu::always_inline]] inline bool HexRecordReader::decode_line(const uint8_t* line,
                                                                size_t available,
                                                                size_t& line_length,
                                                                HexRecordRef& record)
{
    if (available < kShortestRecord + 2)
        return false;
    const int count = record_count(line);
    if (count < 0)
        return false;
    // The line ends right after the checksum, in LF, CR LF or CR: with no
    // line end or NUL before it, it is where both readers cut (never past
    // kHexLineMax).
    const size_t end = kShortestRecord + 2 * size_t(count);
    if (end + 2 > available)
        return false;
    return line_ends_at(line, end, line_length) && decode_record(line, available, record);
}

#ifdef ZEVIREZ_HEX_SSE2
[[gnu::always_inline]] inline bool HexRecordReader::take_data16(const uint8_t* line,
                                                                size_t available, size_t& used,
                                                                HexData16& record)
{
    size_t line_length = 0;
    uint32_t header = 0;
    if (available < kRecord16Reach || !decode_record16(line, line_length, header, record.data) ||
        header_type(header) != 0)
        return false;
    record.address = header_address(header);
    used += line_length;
    return true;
}
#endif

int HexRecordReader::deliver(int result, HexRecordRef& record)
{
    if (result == 0) {
        record.count = record_.count;
        record.address = record_.address;
        record.type = record_.type;
        record.data = record_.data;
    }
    return result;
}

int HexRecordReader::careful(char* line, size_t length, HexRecordRef& record)
{
    return deliver(hex_parse_line(&record_, line, length), record);
}

int HexRecordReader::next_record(HexRecordRef& record)
{
    return deliver(stream_ != nullptr ? hex_read_record_file(&record_, stream_)
                                      : hex_read_record_text(&record_, &cursor_),
                   record);
}

int HexRecordReader::next_text(HexRecordRef& record)
{
    const uint8_t* line = cursor_.next;
    size_t line_length = 0;
    if (line != nullptr && line < cursor_.end &&
        decode_line(line, size_t(cursor_.end - line), line_length, record)) {
        cursor_.next = line + line_length;
        return 0;
    }
    // Anything else: the text reader itself.
    return deliver(hex_read_record_text(&record_, &cursor_), record);
}

int HexRecordReader::next_line(HexRecordRef& record)
{
    // What hex_read_record_file does, but for the parse of a usual line.
    size_t length = 0;
    if (hex_get_line(line_, stream_, &length) == nullptr)
        return std::feof(stream_) ? -2 : -1;
    // The characters decoded are the line's: the terminator is no digit.
    // Taken only when the line ends right after the checksum.
    const auto* line = reinterpret_cast<const uint8_t*>(line_);
    const int count = record_count(line);
    if (count >= 0) {
        const size_t end = kShortestRecord + 2 * size_t(count);
        const uint8_t after = line[end];
        if (((after == '\0' && end == length) || after == '\n' || after == '\r') &&
            decode_record(line, sizeof line_, record))
            return 0;
    }
    return careful(line_, length, record);
}

size_t HexRecordReader::next_data16(HexData16* records, size_t max)
{
#ifdef ZEVIREZ_HEX_SSE2
    size_t n = 0;
    if (mode_ == Mode::blocks) {
        while (n < max) {
            // Refilled where next_block would refill: the same characters.
            if (end_ - pos_ <= kHexLineMax && !stream_done_)
                refill();
            // Then the lines before the next refill, in a loop without a call.
            const size_t refill_at = stream_done_ ? end_ : end_ - kHexLineMax;
            const uint8_t* block = block_.get();
            size_t pos = pos_;
            while (n < max && pos < refill_at &&
                   take_data16(block + pos, end_ - pos, pos, records[n]))
                ++n;
            pos_ = pos;
            if (pos < refill_at || stream_done_)
                break;
        }
    } else if (mode_ == Mode::text && cursor_.next != nullptr && cursor_.next < cursor_.end) {
        const size_t left = size_t(cursor_.end - cursor_.next);
        size_t used = 0;
        for (; n < max; ++n)
            if (!take_data16(cursor_.next + used, left - used, used, records[n]))
                break;
        cursor_.next += used;
    }
    return n;
#else
    (void)records;
    (void)max;
    return 0;
#endif
}

void HexRecordReader::refill()
{
    const size_t keep = end_ - pos_;
    std::memmove(block_.get(), block_.get() + pos_, keep);
    pos_ = 0;
    end_ = keep;
    // Always a whole block, behind what is kept (at most kHexLineMax): a read
    // the size of the stream's buffer or larger goes past that buffer, not
    // through it.
    const size_t want = block_size_;
    const size_t got = std::fread(block_.get() + keep, 1, want, stream_);
    end_ += got;
    if (got < want) {
        stream_done_ = true;
        stream_error_ = !std::feof(stream_);
    }
}

int HexRecordReader::next_block(HexRecordRef& record)
{
    // A whole line, or kHexLineMax characters of one, is at hand, unless the
    // stream has ended.
    if (end_ - pos_ <= kHexLineMax && !stream_done_)
        refill();
    const uint8_t* line = block_.get() + pos_;
    const size_t available = end_ - pos_;
    size_t line_length = 0;
    if (decode_line(line, available, line_length, record)) {
        pos_ += line_length;
        return 0;
    }
    // Where hex_get_line would stop: after the first line end, after
    // kHexLineMax characters, or at the end of the stream.
    if (available == 0)
        return stream_error_ ? -1 : -2;
    size_t taken = 0;
    const size_t n = hex_line_cut(line, available, false, taken);
    if (n < kHexLineMax && n == available && line[n - 1] != '\n' && line[n - 1] != '\r' &&
        stream_error_) {
        // A line cut short by a read error: hex_get_line gives up on it.
        pos_ = end_;
        return -1;
    }
    std::memcpy(line_, line, n);
    line_[n] = '\0';
    pos_ += taken;
    return careful(line_, n, record);
}
