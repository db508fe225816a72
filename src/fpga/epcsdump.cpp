#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "cli/console.h"
#include "fpga/dump_output.h"
#include "fpga/epcs.h"
#include "fpga/fpga_commands.h"
#include "link/link_state.h"

namespace {
constexpr int kBlockOffset = 20;
constexpr int kReplySize = kBlockOffset + epcs_block_size;
} // namespace

int epcsdump(const char* path)
{
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size_t(epcs_size) + 16]());
    if (!buffer) {
        console_log("Could not allocate scratch space\n");
        return 1;
    }
    DumpOutput output;
    if (!dump_output_open(path, output)) {
        std::perror("Error opening file!");
        return -1;
    }
    for (int32_t done = 0; done < epcs_size;) {
        int length = 0;
        // A reply of any other length is refused outright, not retried.
        if (!epcs_read(uint32_t(done), &length) || length != kReplySize) {
            console_log("Error reading epcs data\n");
            dump_output_abandon(output);
            return 1;
        }
        std::memcpy(buffer.get() + done, g_link.recv_buffer + kBlockOffset, epcs_block_size);
        done += epcs_block_size;
        console_log("Read %d bytes, %d done out of %d\n", epcs_block_size, done, epcs_size);
    }
    for (int32_t i = 0; i < epcs_size; ++i)
        buffer[i] = bit_reverse(buffer[i]);
    if (!dump_output_commit(output, buffer.get(), size_t(epcs_size))) {
        // Lost data is a failure, never a finished dump.
        console_log("Error writing file\n");
        return 1;
    }
    console_log("Exiting\n");
    return 0;
}
