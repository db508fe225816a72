#pragma once

// A bad link between the tool and the controller, as a Script for UdpServer:
// replies get lost, doubled, held back behind the next one, damaged or late.
// Requests always reach the model; only what comes back suffers, which is the
// harder case for the tool (the controller acted, the tool cannot tell).
//
//   server.set_script(fault_script({.drop = 0.2, .seed = 7}));

#include <cstdint>
#include <functional>
#include <string>

#include "udp_server.h"

namespace sim {

struct FaultSettings {
    double drop = 0;      // probability that a reply is lost
    double duplicate = 0; // ... sent twice
    double reorder = 0;   // ... held back and sent after the next reply
    double corrupt = 0;   // ... sent with one byte changed
    int delay_ms = 0;     // every datagram leaves 0 to delay_ms ms late
    double late = 0;      // probability that a reply leaves late_by_ms late
    int late_by_ms = 2200;
    int copy_after_ms = 0; // how long after a reply its copy leaves
    uint64_t seed = 1;    // the same seed and requests give the same faults

    bool any() const;
};

// Told what befell each reply ("reply dropped", "byte 12 of the reply
// changed", ...), one call per fault.
using FaultNote = std::function<void(const std::string&)>;

Script fault_script(const FaultSettings& settings, FaultNote note = {});

} // namespace sim
