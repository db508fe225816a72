#include "base/console.h"
#include "base/dump_output.h"
#include "base/large_buffer.h"
#include "fpga/epcs.h"
#include "fpga/epcs_read_range.h"
#include "fpga/fpga_commands.h"
#include "memory/bootloader_link.h"

CommandResult epcsdump(const char* path)
{
    if (!epcs_link_fits())
        return CommandResult::failed;
    LargeBuffer buffer = large_buffer(size_t(kEpcsSize) + 16);
    if (!buffer) {
        console_log("Could not allocate scratch space\n");
        return CommandResult::failed;
    }
    // An output that cannot be made is found before the controller is touched.
    DumpOutput output;
    if (!dump_output_open_reported(path, output))
        return CommandResult::file_unreadable;
    if (!bootloader_start_reported()) {
        dump_output_abandon(output);
        return CommandResult::failed;
    }
    if (!epcs_read_range(0, kEpcsSize, buffer.get())) {
        console_log("Error reading epcs data\n");
        dump_output_abandon(output);
        return CommandResult::failed;
    }
    if (!dump_output_commit_reported(output, buffer.get(), size_t(kEpcsSize)))
        return CommandResult::failed;
    console_summary("%d bytes dumped and confirmed into %s", kEpcsSize, path);
    console_log("Exiting\n");
    return CommandResult::ok;
}
