#include "firmware/firmware_commands.h"

#include <cerrno>
#include <cstdio>

#include "base/console.h"
#include "base/file_open.h"
#include "firmware/armup.h"
#include "firmware/hex_load.h"
#include "firmware/spiup.h"
#include "link/bootloader.h"

namespace {
// The firmware file of armupgrade and spiupgrade.
std::FILE* open_firmware(const char* path)
{
    std::FILE* file = file_open(path, "r");
    if (file == nullptr) {
        const int error = errno; // perror may change it
        std::perror("Error opening file!");
        console_file_hint(path, error);
    } else {
        // A whole image in a few reads, not one per 4 KiB. One firmware file
        // is open at a time, and glibc ignores the size without a buffer.
        static char buffer[1 << 16];
        std::setvbuf(file, buffer, _IOFBF, sizeof buffer);
    }
    return file;
}

// The whole firmware file loaded before the controller is touched: only a
// good file starts the bootloader. 0 when loaded, -1 when the file cannot
// be opened, 1 after the load's failure message.
int load_firmware(const char* path, FlashLoad& load)
{
    std::FILE* file = open_firmware(path);
    if (file == nullptr)
        return -1;
    const int result = hex_load(load, file, nullptr, 0);
    std::fclose(file);
    return result == 0 ? 0 : 1;
}
} // namespace

int armupgrade(const char* path)
{
    FlashLoad load;
    const int loaded = load_firmware(path, load);
    if (loaded < 0)
        return -1;
    if (loaded == 0 && !bootloader_start_reported())
        return 1;
    const int result = loaded == 0 ? armup_program(load) : 1;
    if (result == kArmupVerifyBad)
        return 1;
    console_log("Exiting\n");
    return result == 0 ? 0 : 1;
}

int spiupgrade(const char* path)
{
    FlashLoad load;
    int result = 1;
    if (spiup_link_fits()) {
        const int loaded = load_firmware(path, load);
        if (loaded < 0)
            return -1;
        if (loaded == 0 && !bootloader_start_reported())
            return 1;
        if (loaded == 0)
            result = spiup_program(load);
    }
    console_log(result != 0 ? "Spiup returned error\n" : "spiup exited successfully\n");
    console_log("Exiting\n");
    return result == 0 ? 0 : 1;
}
