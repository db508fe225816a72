/*
 * Checks that the bootloader link has configuration flash commands, and logs a refusal otherwise.
 */
#include "fpga/epcs.h"

#include "base/console.h"
#include "memory/bootloader_link.h"

bool epcs_link_fits()
{
    if (bootloader_link().config_flash)
        return true;
    console_log("FPGA configuration flash needs a network target\n");
    return false;
}
