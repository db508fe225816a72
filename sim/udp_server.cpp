/*
 * Serves a Controller over UDP from its own thread. serve polls the bound socket and the serving
 * thread's wake descriptor and passes each datagram to handle. handle asks the controller for a
 * reply and lets an optional script replace it with any number of datagrams, some delayed or sent
 * from a second socket. Datagrams that cannot leave at once wait in due_, sorted by departure time
 * and touched only by the serving thread; send_due sends them and sets poll's time-out. script_,
 * requests_ and received_ are shared with other threads under mutex_.
 */
#include "udp_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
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
        // errno is saved across close, so the caller sees the failed step's errno rather than
        // close's.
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
    // The serving thread is stopped before the sockets it polls are closed.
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
    // 65536 bytes hold any UDP payload, so no datagram is truncated.
    std::vector<uint8_t> buffer(65536);
    while (serving_.running()) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {serving_.wake_fd(), POLLIN, 0}};
        // send_due(-1) first sends what is due and returns the wait until the next delayed
        // datagram, or -1 to wait without limit; a time-out loops back so that datagram gets sent.
        if (poll(fds, 2, send_due(-1)) <= 0 || !(fds[0].revents & POLLIN))
            continue;
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        ssize_t got = recvfrom(socket_, buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &from_length);
        if (got < 0 || from_length != sizeof from)
            continue;
        handle(std::vector<uint8_t>(buffer.begin(), buffer.begin() + got), from);
    }
}

int UdpServer::send_due(int longest)
{
    const auto now = std::chrono::steady_clock::now();
    auto next = due_.begin();
    while (next != due_.end() && next->when <= now) {
        // Those due together from one socket in one call, so that the tool
        // finds them queued together, as a network delivers a burst.
        std::vector<iovec> parts;
        std::vector<mmsghdr> messages;
        auto end = next;
        // Collects the run of due entries that share one socket: A and B due on socket_ and then C
        // on other_socket_ give one sendmmsg for A and B and one for C.
        for (; end != due_.end() && end->when <= now && end->socket == next->socket; ++end)
            parts.push_back({end->bytes.data(), end->bytes.size()});
        for (size_t i = 0; i < parts.size(); ++i) {
            mmsghdr message{};
            message.msg_hdr.msg_name = &next[long(i)].to;
            message.msg_hdr.msg_namelen = sizeof next->to;
            message.msg_hdr.msg_iov = &parts[i];
            message.msg_hdr.msg_iovlen = 1;
            messages.push_back(message);
        }
        sendmmsg(next->socket, messages.data(), unsigned(messages.size()), 0);
        next = end;
    }
    due_.erase(due_.begin(), next);
    if (due_.empty())
        return longest;
    // Rounded up so poll does not wake before the datagram is due: 2.3 ms remaining gives 3.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due_.front().when - now);
    return longest < 0 ? int(wait.count()) : int(std::min<long long>(longest, wait.count()));
}

void UdpServer::handle(const std::vector<uint8_t>& request, const sockaddr_in& from)
{
    Script script;
    int index;
    {
        std::lock_guard lock(mutex_);
        if (keep_requests_)
            requests_.push_back(request);
        // Read before the increment, so the first request gets index 0.
        index = received_++;
        // Copied so the script runs outside the lock and may call set_script or requests without
        // deadlocking.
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

    const auto now = std::chrono::steady_clock::now();
    for (Outgoing& datagram : out) {
        const int socket = datagram.from_other_port ? other_socket_ : socket_;
        // A lone undelayed datagram goes straight out only when nothing is queued, so it never
        // overtakes earlier delayed ones; anything else is queued.
        if (datagram.delay_ms <= 0 && out.size() == 1 && due_.empty()) {
            sendto(socket, datagram.bytes.data(), datagram.bytes.size(), 0,
                   reinterpret_cast<const sockaddr*>(&from), sizeof from);
            continue;
        }
        Due later{now + std::chrono::milliseconds(datagram.delay_ms), std::move(datagram.bytes), socket, from};
        // After those due no later, so that equal delays keep their order.
        auto at = std::upper_bound(due_.begin(), due_.end(), later.when,
                                   [](auto when, const Due& d) { return when < d.when; });
        due_.insert(at, std::move(later));
    }
    // Sends the zero-delay datagrams just queued; the returned wait is unused because serve asks
    // again.
    send_due(0);
}

} // namespace sim
