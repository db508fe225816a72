#pragma once

#include <cstdint>
#include <span>

// The bootloader's commands over one kind of link: a table of operations, one
// per link, chosen once by the front end when it opens the target. A family
// the link cannot carry is absent: its flag is false and its operations null.
struct BootloaderLink {
    // Asks the controller to run its bootloader; true when confirmed.
    bool (*start)();
    // "RB"; true when it answered (on USB: when the exchange went through).
    bool (*reboot)();

    // True when the whole block was done, false after "Timed out or something\n".
    bool (*mem_write)(uint32_t address, const uint8_t* source, int32_t length);
    bool (*mem_read)(uint32_t address, uint8_t* destination, int32_t length);
    bool (*flash_burn)(uint8_t bank);

    // The FPGA configuration flash (memory/config_flash.h).
    bool config_flash = false;
    bool (*epcs_erase)(uint32_t address) = nullptr;
    bool (*epcs_write)(uint32_t address, uint16_t length) = nullptr;
    bool (*epcs_read)(uint32_t address, uint16_t length,
                      std::span<const uint8_t>* reply) = nullptr;

    // The slave processor's link (memory/slave_link.h).
    bool slave_link = false;
    bool (*slave_start)() = nullptr;
    bool (*slave_write)(uint32_t address, const uint8_t* source, int32_t size) = nullptr;
    bool (*slave_flash)(int bank) = nullptr;
};

extern const BootloaderLink kNetworkLink;
extern const BootloaderLink kUsbLink;

// The link of the run; the network link until the front end chooses.
const BootloaderLink& bootloader_link();
void bootloader_link_choose(const BootloaderLink& link);

// Starts the bootloader over the chosen link. True when it is confirmed.
bool bootloader_start();
// bootloader_start, with "Error starting boot loader" when it fails; true
// when confirmed.
bool bootloader_start_reported();

// What the run's bootloader starts came to; the front end's hints use it.
enum class BootloaderState { not_tried, confirmed, not_confirmed };
BootloaderState bootloader_state();

// Asks the controller to leave its bootloader and restart; the reply, if any,
// is not awaited beyond the exchange's own.
bool bootloader_reboot();
