// Commands whose subsystems are still being built. Each answers plainly that
// it is not there yet and fails, so no run can mistake it for success.
#include "cli/console.h"
#include "firmware/armup.h"
#include "firmware/spiup.h"
#include "fpga/fpga_commands.h"
#include "link/usb.h"
#include "package/package_commands.h"

// Ignores its arguments and fails with 1 after saying that the main processor cannot be
// programmed.
int armup(std::FILE*, const uint8_t*, size_t)
{
    console_log("Main processor programming is not available in this build\n");
    return 1;
}
// Same as armup, for the slave processor.
int spiup(std::FILE*, const uint8_t*, size_t)
{
    console_log("Slave processor programming is not available in this build\n");
    return 1;
}
// upgrade, recover, fpgaflash and epcsdump share one answer and fail with 1.
int upgrade(const char*)
{
    console_log("Not available in this release\n");
    return 1;
}
int recover(const char*)
{
    console_log("Not available in this release\n");
    return 1;
}
int fpgaflash(const char*)
{
    console_log("Not available in this release\n");
    return 1;
}
int epcsdump(const char*)
{
    console_log("Not available in this release\n");
    return 1;
}
// Prints the line a connection attempt starts with, then says that no USB target can be reached,
// and returns false.
bool usb_connect(const char*)
{
    console_log("Initializing HID\n");
    console_log("USB targets are not available in this build\n");
    return false;
}
// Reports 0 without doing anything.
int usb_bootloader_start() { return 0; }

#include "link/hid.h"
#include "target/memory.h"
#include "target/memory_usb.h"

// Defines the shared USB link object.
UsbLink g_usb;
// No exchange succeeds, and each memory and flash call below returns 0 without touching anything.
bool hid_exchange() { return false; }
int mem_write(uint32_t, const uint8_t*, int32_t) { return 0; }
int mem_read(uint32_t, uint8_t*, int32_t) { return 0; }
int flash_burn(uint8_t) { return 0; }
int mem_write_usb(uint32_t, const uint8_t*, int32_t) { return 0; }
int mem_read_usb(uint32_t, uint8_t*, int32_t) { return 0; }
int flash_burn_usb(uint8_t) { return 0; }
