#pragma once

// The command line of zevirez-sim.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "faults.h"

namespace sim {

struct SimOptions {
    std::string address = "127.0.0.1";
    bool bootloader = false;
    bool quiet = false;
    bool help = false;
    std::string state_directory; // empty: the flash lives in memory only
    FaultSettings faults;
    std::vector<uint32_t> flips; // flash addresses that do not hold what is written
    bool seed_given = false;
    bool usb = false;                   // a USB HID device through /dev/uhid instead of UDP
    std::string usb_name = "Ulvark VX1"; // its product name in application mode
    std::string usb_location;            // empty: one of this process's own
};

// The options, or nullopt with a one-line reason in `error`.
std::optional<SimOptions> parse_sim_options(const std::vector<std::string>& args,
                                            std::string& error);

// The --help text.
std::string sim_usage();

} // namespace sim
