/*
 * Implements the firmware commands: armupgrade and spiupgrade program a processor from an Intel
 * HEX file, armdump copies the main flash into a file, and verify_hex compares a HEX file with the
 * main flash. Each upgrade and verify_hex loads the whole file through load_firmware before
 * starting the bootloader, so a bad file never touches the controller. open_firmware gives every
 * firmware file the same static read buffer, so only one such file can be open at a time.
 */
#include "firmware/firmware_commands.h"

#include <cstdio>
#include <string>

#include "base/console.h"
#include "base/dump_output.h"
#include "base/file_name.h"
#include "base/file_open.h"
#include "base/large_buffer.h"
#include "firmware/armup.h"
#include "firmware/hex_load.h"
#include "firmware/hex_write.h"
#include "firmware/main_flash_read.h"
#include "firmware/spiup.h"
#include "memory/bootloader_link.h"
#include "memory/dump_read.h"

namespace {
// The firmware file of armupgrade and spiupgrade.
std::FILE* open_firmware(const char* path)
{
    std::FILE* file = file_open(path, "r");
    if (file == nullptr) {
        console_open_error(path);
    } else {
        // A whole image in a few reads, not one per 4 KiB. One firmware file
        // is open at a time, and glibc ignores the size without a buffer.
        static char buffer[1 << 16];
        std::setvbuf(file, buffer, _IOFBF, sizeof buffer);
    }
    return file;
}

enum class FirmwareLoad { loaded, unopened, refused };

// The whole firmware file loaded before the controller is touched: only a
// good file starts the bootloader. `refused` follows the load's failure message.
FirmwareLoad load_firmware(const char* path, FlashLoad& load)
{
    std::FILE* file = open_firmware(path);
    if (file == nullptr)
        return FirmwareLoad::unopened;
    // With a stream and no text, hex_load reads the file; the file is closed whether or not the
    // load succeeded.
    const bool loaded = hex_load(load, file, nullptr, 0);
    std::fclose(file);
    return loaded ? FirmwareLoad::loaded : FirmwareLoad::refused;
}
} // namespace

CommandResult armupgrade(const char* path)
{
    FlashLoad load;
    const FirmwareLoad loaded = load_firmware(path, load);
    if (loaded == FirmwareLoad::unopened)
        return CommandResult::file_unreadable;
    // The bootloader is started only for a loaded file; a refused file skips it and ends as
    // failed, still printing "Exiting".
    if (loaded == FirmwareLoad::loaded && !bootloader_start_reported())
        return CommandResult::failed;
    const ArmupResult result =
        loaded == FirmwareLoad::loaded ? armup_program(load) : ArmupResult::failed;
    // A bad verify returns before "Exiting", so nothing follows the verify report.
    if (result == ArmupResult::verify_bad)
        return CommandResult::failed;
    console_log("Exiting\n");
    return result == ArmupResult::programmed ? CommandResult::ok : CommandResult::failed;
}

CommandResult spiupgrade(const char* path)
{
    FlashLoad load;
    bool programmed = false;
    // When the link does not fit, the file is never opened, so the result is "Spiup returned
    // error" and failed rather than file_unreadable.
    if (spiup_link_fits()) {
        const FirmwareLoad loaded = load_firmware(path, load);
        if (loaded == FirmwareLoad::unopened)
            return CommandResult::file_unreadable;
        if (loaded == FirmwareLoad::loaded && !bootloader_start_reported())
            return CommandResult::failed;
        if (loaded == FirmwareLoad::loaded)
            programmed = spiup_program(load);
    }
    console_log(programmed ? "spiup exited successfully\n" : "Spiup returned error\n");
    console_log("Exiting\n");
    return programmed ? CommandResult::ok : CommandResult::failed;
}

CommandResult armdump(const char* path)
{
    LargeBuffer flash = large_buffer(kFlashImageSize);
    if (!flash) {
        console_log("Could not allocate scratch space\n");
        return CommandResult::failed;
    }
    DumpOutput output;
    // The lambda reads the flash once the dump has started; any result other than ok is passed
    // back unchanged.
    const CommandResult read = dump_start_and_read(
        path, output, [&] { return main_flash_read(flash.get()); },
        "Error reading controller memory\n");
    if (read != CommandResult::ok)
        return read;
    bool written;
    // A .hex name gets the whole image as HEX text; any other name gets the kFlashImageSize raw
    // bytes (0x7E000, that is 516096).
    if (has_extension(path, ".hex")) {
        const std::string text = hex_write(flash.get(), kFlashImageSize);
        written = dump_output_commit_reported(
            output, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    } else {
        written = dump_output_commit_reported(output, flash.get(), kFlashImageSize);
    }
    if (!written)
        return CommandResult::failed;
    console_summary("%d bytes of the main flash dumped and confirmed into %s",
                    int(kFlashImageSize), path);
    console_log("Exiting\n");
    return CommandResult::ok;
}

CommandResult verify_hex(const char* path)
{
    FlashLoad load;
    // A file that cannot be read leaves the question open, as cmp's trouble does.
    if (load_firmware(path, load) != FirmwareLoad::loaded || !bootloader_start_reported())
        return verdict_finish(Verdict::unknown, {});
    DifferenceList list;
    // main_flash_verify fills the list with the differences it finds, and verdict_finish receives
    // them together with the verdict.
    return verdict_finish(main_flash_verify(load, list), list);
}
