#pragma once

#include <cstdint>

// Fixed geometry of the FPGA's serial configuration flash; never queried.
constexpr int32_t kEpcsSize = 2 * 1024 * 1024;
constexpr int32_t kEpcsSectorSize = 64 * 1024;
// Unit of staging and of one write request.
constexpr int32_t kEpcsSliceSize = kEpcsSectorSize < 32768 ? kEpcsSectorSize : 32768;
// Unit of one read request.
constexpr int32_t kEpcsBlockSize = 1024;

// Whether the link carries the flash commands; a refusal line when not.
bool epcs_link_fits();
