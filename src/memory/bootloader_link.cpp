/*
 * Holds the network and USB operation tables and the run's choice between them, along with the
 * outcome of the last bootloader start. Callers reach the link through bootloader_link().
 * bootloader_start and bootloader_reboot dispatch through the chosen table's start and reboot.
 * bootloader_start also records whether the start was confirmed, for bootloader_state to report.
 */
#include "memory/bootloader_link.h"

#include "base/console.h"
#include "link/bootloader.h"
#include "link/usb_bootloader_start.h"
#include "memory/config_flash.h"
#include "memory/memory_net.h"
#include "memory/memory_usb.h"
#include "memory/slave_link.h"

// The network table carries the configuration flash commands and no slave link, so its slave
// operations stay null.
const BootloaderLink kNetworkLink = {
    .start = bootloader_start_network,
    .reboot = bootloader_reboot_network,
    .mem_write = mem_write_network,
    .mem_read = mem_read_network,
    .flash_burn = flash_burn_network,
    .config_flash = true,
    .epcs_erase = epcs_erase,
    .epcs_write = epcs_write,
    .epcs_read = epcs_read,
    .slave_link = false,
};

// The USB table is the reverse: the slave link is present and the configuration flash operations
// stay null.
const BootloaderLink kUsbLink = {
    .start = usb_bootloader_start,
    .reboot = bootloader_reboot_usb,
    .mem_write = mem_write_usb,
    .mem_read = mem_read_usb,
    .flash_burn = flash_burn_usb,
    .config_flash = false,
    .slave_link = true,
    .slave_start = slave_link_start,
    .slave_write = slave_link_write,
    .slave_flash = slave_link_flash,
};

namespace {
// Until bootloader_link_choose is called, every command goes over the network link.
const BootloaderLink* g_chosen = &kNetworkLink;
BootloaderState g_state = BootloaderState::not_tried;
} // namespace

const BootloaderLink& bootloader_link() { return *g_chosen; }

void bootloader_link_choose(const BootloaderLink& link) { g_chosen = &link; }

bool bootloader_start()
{
    console_step("starting the bootloader");
    const bool started = g_chosen->start();
    // Each start overwrites the state, so it reflects only the most recent attempt.
    g_state = started ? BootloaderState::confirmed : BootloaderState::not_confirmed;
    return started;
}

bool bootloader_start_reported()
{
    if (bootloader_start())
        return true;
    console_log("Error starting boot loader\n");
    return false;
}

BootloaderState bootloader_state() { return g_state; }

bool bootloader_reboot()
{
    console_step("rebooting");
    return g_chosen->reboot();
}
