#pragma once

// The simulators the end-to-end benchmarks run against, and the check that a
// tool run made the floor's requests.

#include <string>
#include <sys/types.h>

#include "floor_client.h"

namespace bench {

struct Simulator {
    pid_t pid = -1;
    std::string address;
};

// A simulator in the bootloader on an address of its own (one per `slot`
// for simulators side by side); addresses that another program holds are
// passed over. pid -1 when none could start.
Simulator start_simulator(const std::string& sim_path, int cpu, unsigned slot = 0);

// The requests a tool run took, counted from its console lines (each
// accepted reply prints one line that names it), or -1 when it failed.
long counted_exchanges(Command command, const std::string& output);

} // namespace bench
