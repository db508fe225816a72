#pragma once

#include <cstdint>
#include <span>

// The FPGA configuration flash commands, over the network link only. One
// exchange each, up to five attempts; false after "Timed out or something\n".
// Without a socket every attempt fails with the platform's bad-descriptor code.

// Erases the sector holding `address`.
bool epcs_erase(uint32_t address);
// Programs `length` bytes, staged beforehand at staging address 0, at `address`.
bool epcs_write(uint32_t address, uint16_t length);
// Reads `length` bytes from `address`; `reply` views the accepted datagram
// (its header is tested, its length is not) until the next exchange.
bool epcs_read(uint32_t address, uint16_t length, std::span<const uint8_t>* reply);
