#pragma once

#include "controller.h"

// Request handlers of the controller model, one file per command family.
namespace sim {
bool handle_mem_write(Controller&, const uint8_t*, size_t, std::vector<uint8_t>&);
bool handle_mem_read(Controller&, const uint8_t*, size_t, std::vector<uint8_t>&);
bool handle_flash_burn(Controller&, const uint8_t*, size_t, std::vector<uint8_t>&);
bool handle_epcs_erase(Controller&, const uint8_t*, size_t, std::vector<uint8_t>&);
bool handle_epcs_write(Controller&, const uint8_t*, size_t, std::vector<uint8_t>&);
bool handle_epcs_read(Controller&, const uint8_t*, size_t, std::vector<uint8_t>&);
} // namespace sim
