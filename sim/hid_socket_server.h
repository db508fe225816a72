#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "serving_thread.h"
#include "usb_bus.h"

namespace sim {

// Serves a UsbBus on a local socket (hid_socket_protocol.h) from a thread of
// its own, for the test build of the tool.
class HidSocketServer {
public:
    explicit HidSocketServer(UsbBus& bus) : bus_(bus) {}
    ~HidSocketServer() { stop(); }
    HidSocketServer(const HidSocketServer&) = delete;
    HidSocketServer& operator=(const HidSocketServer&) = delete;

    // Listens at `socket_path`; false (with errno) when it cannot.
    bool start(const std::string& socket_path);
    void stop();

private:
    struct Connection {
        int fd = -1;
        std::string device; // path of the open device; empty before an open
    };

    // An input report held back, for the connection `fd`.
    struct Held {
        std::chrono::steady_clock::time_point due;
        int fd = -1;
        std::vector<uint8_t> message;
    };

    void serve();
    // Sends the held reports that are due; returns the milliseconds until
    // the next, or -1 when none is held.
    int send_held();
    // False when the connection is to be closed.
    bool handle(Connection& connection, const std::vector<uint8_t>& message);

    UsbBus& bus_;
    int listener_ = -1;
    std::string socket_path_;
    ServingThread serving_;
    std::vector<Connection> connections_;
    std::vector<Held> held_; // in the order they are due
};

} // namespace sim
