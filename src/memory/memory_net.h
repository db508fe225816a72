#pragma once

#include <cstdint>

// The network datagram forms of the memory commands (1024-byte chunks).
bool mem_write_network(uint32_t address, const uint8_t* source, int32_t length);
bool mem_read_network(uint32_t address, uint8_t* destination, int32_t length);
bool flash_burn_network(uint8_t bank);
