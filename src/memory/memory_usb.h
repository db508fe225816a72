#pragma once

#include <cstdint>

// The USB report forms of the memory commands (24-byte chunks).
bool mem_write_usb(uint32_t address, const uint8_t* source, int32_t length);
bool mem_read_usb(uint32_t address, uint8_t* destination, int32_t length);
bool flash_burn_usb(uint8_t bank);
