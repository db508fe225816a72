#pragma once

#include <string>

#include "controller.h"
#include "udp_server.h"

namespace testing_support {

// A loopback address of 127/8 that no other test of this machine is likely to
// use: derived from the process id and a counter.
std::string next_loopback_address();

// A simulated controller served in-process on its own loopback address.
struct SimController {
    sim::Controller model;
    sim::UdpServer server{model};
    std::string address;

    explicit SimController(bool in_bootloader = false);
};

} // namespace testing_support
