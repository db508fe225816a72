/*
 * Dumps the whole configuration flash into a file. It checks the link, reads all kEpcsSize bytes
 * into a large buffer through dump_start_and_read, and then commits them, so the output is
 * replaced only by a complete, confirmed dump.
 */
#include "base/console.h"
#include "base/dump_output.h"
#include "base/large_buffer.h"
#include "fpga/epcs.h"
#include "fpga/epcs_read_range.h"
#include "fpga/fpga_commands.h"
#include "memory/dump_read.h"

CommandResult epcsdump(const char* path)
{
    if (!epcs_link_fits())
        return CommandResult::failed;
    // The buffer has 16 spare bytes beyond the flash size, but only kEpcsSize bytes are read and
    // written.
    LargeBuffer buffer = large_buffer(size_t(kEpcsSize) + 16);
    if (!buffer) {
        console_log("Could not allocate scratch space\n");
        return CommandResult::failed;
    }
    DumpOutput output;
    const CommandResult read = dump_start_and_read(
        path, output, [&] { return epcs_read_range(0, kEpcsSize, buffer.get()); },
        "Error reading epcs data\n");
    // Any result other than ok from starting or reading is passed back unchanged.
    if (read != CommandResult::ok)
        return read;
    if (!dump_output_commit_reported(output, buffer.get(), size_t(kEpcsSize)))
        return CommandResult::failed;
    console_summary("%d bytes dumped and confirmed into %s", kEpcsSize, path);
    console_log("Exiting\n");
    return CommandResult::ok;
}
