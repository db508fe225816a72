#pragma once

// What the end-to-end benchmarks share: their options, their scratch
// directory, the simulators they run against and the check that a tool run
// made the floor's requests.

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "floor_client.h"

namespace bench {

// Options as "--name value" pairs, each handed to `take`: false when one is
// incomplete or `take` refuses it.
bool parse_pairs(int argc, char** argv,
                 const std::function<bool(const std::string& name, const std::string& value)>& take);

// A fresh directory under /tmp holding full.hex, the Intel HEX text of a
// whole main image; empty after a message when it cannot be made.
std::string scratch_dir_with_full_hex();

void write_bytes(const std::string& path, const void* data, size_t size);
std::string read_text(const std::string& path);
double median(std::vector<double> values);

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
