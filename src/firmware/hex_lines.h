#pragma once

// The reading side of hex_load: record after record from a stream or from
// text, with exactly the results of hex_read_record_file and
// hex_read_record_text, only faster. The usual well-formed line is decoded
// where it lies; every other line goes through the careful parse those two
// readers use, on the same characters they would have given it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "firmware/hex_records.h"

// How a stream is read.
enum class HexStreamReading {
    // Blocks from a regular file, lines from anything else. Windows reads
    // lines too: its text streams turn CR LF into LF as they are read, and
    // fread is not known to do that exactly as getc does.
    automatic,
    // One hex_get_line per line, as hex_read_record_file does.
    lines,
    // Large freads, cut into the lines hex_get_line would have returned. Only a
    // stream that never makes a reader wait should be read this way: a pipe
    // would be waited on for a whole block.
    blocks,
    // Record after record through hex_read_record_file or
    // hex_read_record_text, nothing decoded the fast way: what the other
    // readings are held to.
    records,
};

constexpr size_t kHexReadBlock = 64 * 1024;

// A record read: its fields, and its data until the next read.
struct HexRecordRef {
    int32_t count = 0;
    uint16_t address = 0;
    int32_t type = 0;
    const uint8_t* data = nullptr;
};

// The usual data record, type 00 with 16 bytes: most lines of most files.
struct HexData16 {
    uint16_t address = 0;
    uint8_t data[16] = {};
};

class HexRecordReader {
public:
    // From `stream` when given, else from the `text_length` bytes of `text`.
    // `block_size` (at least kHexLineMax + 1) is the size of a block read.
    HexRecordReader(std::FILE* stream, const uint8_t* text, size_t text_length,
                    HexStreamReading reading = HexStreamReading::automatic,
                    size_t block_size = kHexReadBlock);
    ~HexRecordReader();
    HexRecordReader(const HexRecordReader&) = delete;
    HexRecordReader& operator=(const HexRecordReader&) = delete;

    // The result hex_read_record_file (from a stream) or
    // hex_read_record_text (from text) would give at this point, with the
    // record in `record` on 0. Reading ends with the first other result:
    // what comes after it is not promised to be the same.
    int next(HexRecordRef& record);

    // The usual data records that come next, up to `max`, into `records`,
    // without the cost of a call each: how many. Each is the record next()
    // would give; the first line of any other kind is left to next(). A
    // reader of lines may always give none.
    size_t next_data16(HexData16* records, size_t max);

    // Whether a read may wait on whoever writes the stream: anything but a
    // regular file is read a line at a time, and may.
    bool may_wait() const
    {
        return mode_ == Mode::lines || (mode_ == Mode::records && stream_ != nullptr);
    }

private:
    enum class Mode { text, lines, blocks, records };

    int next_text(HexRecordRef& record);
    int next_line(HexRecordRef& record);
    int next_block(HexRecordRef& record);
    void refill();
    // The well-formed line at `line`, of which `available` bytes may be read.
    bool decode_line(const uint8_t* line, size_t available, size_t& line_length,
                     HexRecordRef& record);
    // The record at `line` when it is well formed, its checksum right and all
    // the bytes it is decoded from within `available`.
    bool decode_record(const uint8_t* line, size_t available, HexRecordRef& record);
    // The usual data record at `line`, `used` advanced past it.
    bool take_data16(const uint8_t* line, size_t available, size_t& used, HexData16& record);
    int careful(char* line, size_t length, HexRecordRef& record);
    int next_record(HexRecordRef& record);
    // `result` of a careful read into record_, handed on in `record` on 0.
    int deliver(int result, HexRecordRef& record);

    Mode mode_;
    std::FILE* stream_;
    HexCursor cursor_;
    // Blocks: the bytes read and not yet used are block_[pos_, end_); the
    // buffer holds a block behind the kHexLineMax bytes kept of the last.
    std::unique_ptr<uint8_t[]> block_;
    size_t block_size_ = 0;
    size_t pos_ = 0;
    size_t end_ = 0;
    bool stream_done_ = false;  // the last fread came back short
    bool stream_error_ = false; // ... because of a read error, not the end
    // The data and checksum of a decoded record, with room for whole
    // 16-byte stores.
    alignas(16) uint8_t decoded_[288] = {};
    // Lines and the careful parse: a line as hex_get_line leaves it, with room
    // past it for whole 16-byte loads.
    alignas(16) char line_[kHexLineMax + 1 + 64] = {};
    HexRecord record_;
};
