#pragma once

#include <cstdint>

// The bootloader's memory commands; each picks its form by the link kind.
// True when the whole block was done, false after "Timed out or something\n".
bool mem_write(uint32_t address, const uint8_t* source, int32_t length);
bool mem_read(uint32_t address, uint8_t* destination, int32_t length);
bool flash_burn(uint8_t bank);
