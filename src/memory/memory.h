#pragma once

#include <cstdint>

// The bootloader's memory commands; each picks its form by the link kind.
// 1 when the whole block was done, 0 after "Timed out or something\n".
int mem_write(uint32_t address, const uint8_t* source, int32_t length);
int mem_read(uint32_t address, uint8_t* destination, int32_t length);
int flash_burn(uint8_t bank);
