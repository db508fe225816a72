// Command families the model does not serve yet: it stays silent, as a
// bootloader without them would.
#include "handlers.h"

namespace sim {
bool handle_mem_write(Controller&, const uint8_t*, size_t, std::vector<uint8_t>&) { return false; }
bool handle_mem_read(Controller&, const uint8_t*, size_t, std::vector<uint8_t>&) { return false; }
bool handle_flash_burn(Controller&, const uint8_t*, size_t, std::vector<uint8_t>&) { return false; }
bool handle_epcs_erase(Controller&, const uint8_t*, size_t, std::vector<uint8_t>&) { return false; }
bool handle_epcs_write(Controller&, const uint8_t*, size_t, std::vector<uint8_t>&) { return false; }
bool handle_epcs_read(Controller&, const uint8_t*, size_t, std::vector<uint8_t>&) { return false; }
} // namespace sim
