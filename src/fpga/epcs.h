#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Fixed geometry of the FPGA's serial configuration flash; never queried.
constexpr int32_t kEpcsSize = 2 * 1024 * 1024;
constexpr int32_t kEpcsSectorSize = 64 * 1024;
// Unit of staging and of one write request.
constexpr int32_t kEpcsSliceSize = kEpcsSectorSize < 32768 ? kEpcsSectorSize : 32768;
// Unit of one read request.
constexpr int32_t kEpcsBlockSize = 1024;

// One exchange each, up to five attempts; false after "Timed out or something\n".
// Network link only: without a socket every attempt fails with the platform's
// bad-descriptor code.
bool epcs_erase(uint32_t address);
// Whether the link carries the flash commands (a network link); a refusal
// line when not.
bool epcs_link_fits();
// Programs `length` bytes, staged beforehand at staging address 0, at `address`.
bool epcs_write(uint32_t address, uint16_t length);
// Reads one block; `reply` views the accepted datagram (its header is tested,
// its length is not) until the next exchange.
bool epcs_read(uint32_t address, std::span<const uint8_t>* reply);
