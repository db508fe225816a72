#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controller.h"
#include "serving_thread.h"

namespace sim {

// One datagram the server sends back.
struct Outgoing {
    std::vector<uint8_t> bytes;
    bool from_other_port = false; // sent from a second socket on another port
    int delay_ms = 0;             // sent this long after the request; meanwhile the server serves on
};

// Decides what goes back for a request: by default the model's reply, if any.
// `index` counts the requests received, from 0.
using Script = std::function<std::vector<Outgoing>(const std::vector<uint8_t>& request,
                                                   const std::optional<std::vector<uint8_t>>& model_reply,
                                                   int index)>;

// Serves a Controller on <address>:16161 from a thread of its own.
class UdpServer {
public:
    explicit UdpServer(Controller& controller) : controller_(controller) {}
    ~UdpServer() { stop(); }
    UdpServer(const UdpServer&) = delete;
    UdpServer& operator=(const UdpServer&) = delete;

    // Binds <address>:16161; false (with errno) when it cannot.
    bool start(const std::string& address, uint16_t port = 16161);
    void stop();

    void set_script(Script script);
    // Every datagram received so far, in order (unless keep_requests(false)).
    std::vector<std::vector<uint8_t>> requests() const;
    // A long-running program has no use for the record, and it would grow without end.
    void keep_requests(bool keep) { keep_requests_ = keep; }

private:
    struct Due {
        std::chrono::steady_clock::time_point when;
        std::vector<uint8_t> bytes;
        int socket;
        sockaddr_in to;
    };

    void handle(const std::vector<uint8_t>& request, const sockaddr_in& from);
    // Sends the delayed datagrams that are due; returns the milliseconds until the next one, at most `longest` (-1: no limit).
    int send_due(int longest);
    void serve();

    Controller& controller_;
    int socket_ = -1;
    int other_socket_ = -1;
    ServingThread serving_;
    mutable std::mutex mutex_;
    Script script_;
    std::vector<std::vector<uint8_t>> requests_;
    std::atomic<bool> keep_requests_{true};
    int received_ = 0;
    std::vector<Due> due_; // the serving thread's own, in the order they are to leave
};

} // namespace sim
