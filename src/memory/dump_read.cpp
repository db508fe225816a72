/*
 * Runs the shared opening of a dump: open the output, start the bootloader, then call the caller's
 * read. The output is abandoned if either step fails.
 */
#include "memory/dump_read.h"

#include "base/console.h"
#include "memory/bootloader_link.h"

CommandResult dump_start_and_read(const char* path, DumpOutput& output,
                                  const std::function<bool()>& read, const char* read_failed)
{
    if (!dump_output_open_reported(path, output))
        return CommandResult::file_unreadable;
    if (!bootloader_start_reported()) {
        dump_output_abandon(output);
        // The start failure has already printed its own line, so read_failed is not printed here.
        return CommandResult::failed;
    }
    if (!read()) {
        console_log("%s", read_failed);
        dump_output_abandon(output);
        return CommandResult::failed;
    }
    return CommandResult::ok;
}
