#include "fpga/epcs_read_range.h"

#include <cstring>

#include "base/console.h"
#include "base/flash_compare.h"
#include "fpga/bit_reverse.h"
#include "fpga/epcs.h"
#include "memory/bootloader_link.h"

namespace {

constexpr int kBlockOffset = 20;
constexpr int kReplySize = kBlockOffset + kEpcsBlockSize;

struct BlockReader {
    uint32_t last_address = 0xFFFFFFFF;

    // The block's bytes in the reply, until the next exchange; null
    // when the read failed.
    const uint8_t* read_once(uint32_t address)
    {
        std::span<const uint8_t> reply;
        // A reply of any other length is refused outright, not retried.
        if (!bootloader_link().epcs_read(address, uint16_t(kEpcsBlockSize), &reply) ||
            reply.size() != kReplySize)
            return nullptr;
        last_address = address;
        return reply.data() + kBlockOffset;
    }

    // A second copy of the last reply may still be on its way: reading a
    // neighbour first makes sure a fresh reply is compared, never a copy.
    const uint8_t* read(uint32_t address)
    {
        if (address == last_address && !read_once(address ^ uint32_t(kEpcsBlockSize)))
            return nullptr;
        return read_once(address);
    }
};

} // namespace

bool epcs_read_range(uint32_t address, int32_t length, uint8_t* out)
{
    ConsoleBatch batch; // each block's line goes out with the next request
    BlockReader reader;
    // Every block is read twice: the second pass is half the work.
    console_work(2 * uint64_t(length));
    console_step("reading");
    for (int32_t done = 0; done < length;) {
        const uint8_t* block = reader.read(address + uint32_t(done));
        if (!block)
            return false;
        std::memcpy(out + done, block, kEpcsBlockSize);
        done += kEpcsBlockSize;
        console_work_done(kEpcsBlockSize);
        console_detail("Read %d bytes, %d done out of %d\n", kEpcsBlockSize, done, length);
    }
    console_step("confirming");
    for (int32_t done = 0; done < length; done += kEpcsBlockSize) {
        const uint32_t address_of_block = address + uint32_t(done);
        const uint8_t* block = reader.read(address_of_block);
        if (!block)
            return false;
        for (int rereads = 0; std::memcmp(block, out + done, kEpcsBlockSize) != 0; ++rereads) {
            if (rereads == kMaxRereads) {
                console_log("Block at %06x does not read the same twice\n",
                            unsigned(address_of_block));
                return false;
            }
            console_log("Block at %06x read differently, reading it again\n",
                        unsigned(address_of_block));
            std::memcpy(out + done, block, kEpcsBlockSize);
            if (!(block = reader.read(address_of_block)))
                return false;
        }
        // Confirmed, and still in cache: into the image files' bit order now
        // rather than in a pass over the whole dump.
        bit_reverse_bytes(out + done, kEpcsBlockSize);
        console_work_done(kEpcsBlockSize);
        console_detail("Confirmed %d bytes, %d done out of %d\n", kEpcsBlockSize,
                    done + kEpcsBlockSize, length);
    }
    return true;
}

bool epcs_read_against(uint32_t address, int32_t length, const uint8_t* expected, uint8_t* out)
{
    ConsoleBatch batch;
    BlockReader reader;
    uint8_t scratch[kEpcsBlockSize];
    for (int32_t done = 0; done < length; done += kEpcsBlockSize) {
        const uint32_t address_of_block = address + uint32_t(done);
        const auto read = [&](uint8_t* into) {
            const uint8_t* block = reader.read(address_of_block);
            if (!block)
                return false;
            std::memcpy(into, block, kEpcsBlockSize);
            bit_reverse_bytes(into, kEpcsBlockSize);
            return true;
        };
        const BlockRead result =
            read_compared(read, expected + done, out + done, scratch, kEpcsBlockSize);
        if (result == BlockRead::unsettled)
            console_log("Block at %06x does not read the same twice\n",
                        unsigned(address_of_block));
        if (result != BlockRead::done)
            return false;
        console_work_done(kEpcsBlockSize);
    }
    return true;
}
