/*
 * Picks loopback addresses unlikely to clash between test processes, and serves an in-process
 * simulated controller on one. A new address is tried while binding reports the address in use.
 */
#include "sim_fixture.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

namespace testing_support {

std::string next_loopback_address()
{
    static std::atomic<unsigned> counter{0};
    // The process id times 97 plus a per-process counter. The octets come out as 1-250, 0-255 and
    // 1-254, so the second and last are never 0.
    unsigned n = unsigned(getpid()) * 97u + counter++;
    return "127." + std::to_string(1 + (n >> 16) % 250) + "." + std::to_string((n >> 8) & 0xFF) +
           "." + std::to_string(1 + n % 254);
}

SimController::SimController(bool in_bootloader)
{
    if (in_bootloader)
        model.mode = sim::Controller::Mode::bootloader;
    for (int tries = 0; tries < 64; ++tries) {
        address = next_loopback_address();
        if (server.start(address))
            return;
        // Any error other than an address in use stops the retries at once.
        if (errno != EADDRINUSE)
            break;
    }
    throw std::runtime_error("no loopback address to serve the simulator on");
}

} // namespace testing_support
