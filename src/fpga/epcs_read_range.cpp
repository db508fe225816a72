#include <cstring>

#include "cli/console.h"
#include "fpga/epcs.h"
#include "link/link_state.h"

namespace {

constexpr int kBlockOffset = 20;
constexpr int kReplySize = kBlockOffset + epcs_block_size;
// Reads of one block after its first disagreement before the dump gives up:
// enough for two clean reads in a row even where many replies are damaged.
constexpr int kMaxRereads = 8;

struct BlockReader {
    uint32_t last_address = 0xFFFFFFFF;
    uint8_t scratch[epcs_block_size];

    bool read_once(uint32_t address, uint8_t* into)
    {
        int length = 0;
        // A reply of any other length is refused outright, not retried.
        if (!epcs_read(address, &length) || length != kReplySize)
            return false;
        std::memcpy(into, g_link.recv_buffer + kBlockOffset, epcs_block_size);
        last_address = address;
        return true;
    }

    // A second copy of the last reply may still be on its way: reading a
    // neighbour first makes sure a fresh reply is compared, never a copy.
    bool read(uint32_t address, uint8_t* into)
    {
        if (address == last_address &&
            !read_once(address ^ uint32_t(epcs_block_size), scratch))
            return false;
        return read_once(address, into);
    }
};

} // namespace

bool epcs_read_range(uint32_t address, int32_t length, uint8_t* out)
{
    ConsoleBatch batch; // each block's line goes out with the next request
    BlockReader reader;
    for (int32_t done = 0; done < length;) {
        if (!reader.read(address + uint32_t(done), out + done))
            return false;
        done += epcs_block_size;
        console_log("Read %d bytes, %d done out of %d\n", epcs_block_size, done, length);
    }
    uint8_t again[epcs_block_size];
    for (int32_t done = 0; done < length; done += epcs_block_size) {
        const uint32_t block = address + uint32_t(done);
        if (!reader.read(block, again))
            return false;
        for (int rereads = 0; std::memcmp(again, out + done, epcs_block_size) != 0; ++rereads) {
            if (rereads == kMaxRereads) {
                console_log("Block at %06x does not read the same twice\n", unsigned(block));
                return false;
            }
            console_log("Block at %06x read differently, reading it again\n", unsigned(block));
            std::memcpy(out + done, again, epcs_block_size);
            if (!reader.read(block, again))
                return false;
        }
        console_log("Confirmed %d bytes, %d done out of %d\n", epcs_block_size,
                    done + epcs_block_size, length);
    }
    return true;
}
