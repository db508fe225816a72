#pragma once

#include <cstdint>

#include "memory/bootloader_link.h"

// The bootloader's memory commands over the chosen link. True when the whole
// block was done, false after "Timed out or something\n".
inline bool mem_write(uint32_t address, const uint8_t* source, int32_t length)
{
    return bootloader_link().mem_write(address, source, length);
}
inline bool mem_read(uint32_t address, uint8_t* destination, int32_t length)
{
    return bootloader_link().mem_read(address, destination, length);
}
inline bool flash_burn(uint8_t bank) { return bootloader_link().flash_burn(bank); }
