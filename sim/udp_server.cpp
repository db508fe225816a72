#include "udp_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace sim {

bool UdpServer::start(const std::string& address, uint16_t port)
{
    socket_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (socket_ < 0)
        return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
        bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        int saved = errno;
        close(socket_);
        socket_ = -1;
        errno = saved;
        return false;
    }
    // Replies "from another port" leave from the same address, system-chosen port.
    other_socket_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    local.sin_port = 0;
    bind(other_socket_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    return serving_.start([this] { serve(); });
}

void UdpServer::stop()
{
    serving_.stop();
    for (int* fd : {&socket_, &other_socket_}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void UdpServer::set_script(Script script)
{
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

std::vector<std::vector<uint8_t>> UdpServer::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

void UdpServer::serve()
{
    std::vector<uint8_t> buffer(65536);
    while (serving_.running()) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {serving_.wake_fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) <= 0 || !(fds[0].revents & POLLIN))
            continue;
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        ssize_t got = recvfrom(socket_, buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &from_length);
        if (got < 0)
            continue;
        handle(std::vector<uint8_t>(buffer.begin(), buffer.begin() + got), &from, from_length);
    }
}

void UdpServer::handle(const std::vector<uint8_t>& request, const void* from, unsigned from_length)
{
    Script script;
    int index;
    {
        std::lock_guard lock(mutex_);
        if (keep_requests_)
            requests_.push_back(request);
        index = received_++;
        script = script_;
    }
    std::vector<uint8_t> reply;
    std::optional<std::vector<uint8_t>> model_reply;
    if (controller_.handle_datagram(request.data(), request.size(), reply))
        model_reply = std::move(reply);

    std::vector<Outgoing> out;
    if (script)
        out = script(request, model_reply, index);
    else if (model_reply)
        out.push_back({*model_reply});

    for (const Outgoing& datagram : out) {
        if (datagram.delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(datagram.delay_ms));
        sendto(datagram.from_other_port ? other_socket_ : socket_, datagram.bytes.data(),
               datagram.bytes.size(), 0, static_cast<const sockaddr*>(from), from_length);
    }
}

} // namespace sim
