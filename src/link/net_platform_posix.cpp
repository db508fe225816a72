/*
 * Wraps POSIX sockets for one UDP link: opening a socket bound to a system-chosen port, sending
 * IPv4 datagrams, and waiting for a reply either through a socket receive time-out or through
 * ppoll(). Any failure stores errno in g_last_error, which net_last_error() reports. The receive
 * time-out is cached in g_recv_limit, so repeated waits on one socket with one limit call
 * setsockopt() only once. net_open_udp() and net_close() drop that cache whenever it could name a
 * reused descriptor.
 */
#include "link/net_platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Holds the errno of the latest failure; a success leaves it unchanged.
int g_last_error = 0;

// The receive time-out last given to a socket: a wait is then the recv()
// itself, one call per reply, and the option is set again only on a change.
struct RecvLimit {
    NetHandle socket = kNoSocket;
    int milliseconds = 0;
};
RecvLimit g_recv_limit;

bool set_recv_limit(NetHandle s, int milliseconds)
{
    if (g_recv_limit.socket == s && g_recv_limit.milliseconds == milliseconds)
        return true;
    // For example, 1500 ms becomes 1 second and 500000 microseconds.
    timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
    if (setsockopt(int(s), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
        g_last_error = errno;
        return false;
    }
    g_recv_limit = {s, milliseconds};
    return true;
}

bool usable(NetHandle s)
{
    // Refuses handles that would not survive the cast to an int descriptor.
    if (s < 0 || s > INT_MAX) {
        g_last_error = EBADF;
        return false;
    }
    return true;
}

// recv()'s outcome as a wait's result: 1 with the datagram's length or -1
// (an error the datagram left, as an ICMP refusal), 0 when none came, -1
// where select() itself would have failed.
int received_result(ssize_t got, int* received)
{
    if (got >= 0) {
        *received = int(got);
        return 1;
    }
    // A receive time-out expiring shows up here, so no datagram arrived and the result is 0.
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return 0;
    g_last_error = errno;
    // These errors concern the socket itself. Any other error, such as a refusal reported by ICMP,
    // counts as a received datagram of length -1.
    if (errno == EINTR || errno == EBADF || errno == ENOTSOCK || errno == EINVAL)
        return -1;
    *received = -1;
    return 1;
}

int track(long result)
{
    if (result < 0)
        g_last_error = errno;
    return int(result);
}
} // namespace

void net_startup() {}

uint32_t net_parse_ipv4(const char* text) { return inet_addr(text); }

NetHandle net_open_udp()
{
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
        g_last_error = errno;
        return kNoSocket;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    // A new descriptor may reuse a number the cache still names, but its own receive time-out is
    // unset.
    if (g_recv_limit.socket == fd)
        g_recv_limit = {};
    return fd;
}

int net_sendto(NetHandle s, const uint8_t* data, size_t length, uint32_t address_be,
               uint16_t port)
{
    if (!usable(s))
        return -1;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = address_be;
    return track(sendto(int(s), data, length, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer));
}

int net_wait_recv(NetHandle s, int milliseconds, uint8_t* buffer, size_t capacity,
                  int* received)
{
    // A limit of zero would mean no limit at all.
    if (!usable(s) || !set_recv_limit(s, milliseconds < 1 ? 1 : milliseconds))
        return -1;
    return received_result(recv(int(s), buffer, capacity, 0), received);
}

int net_wait_recv_precise(NetHandle s, int64_t microseconds, uint8_t* buffer, size_t capacity,
                          int* received)
{
    if (!usable(s))
        return -1;
    if (microseconds < 1)
        microseconds = 1;
    pollfd wanted{int(s), POLLIN, 0};
    // For example, 1'500'000 microseconds becomes 1 second and 500000000 nanoseconds.
    const timespec limit{time_t(microseconds / 1'000'000), long(microseconds % 1'000'000) * 1000};
    const int ready = ppoll(&wanted, 1, &limit, nullptr);
    if (ready <= 0) {
        if (ready < 0)
            g_last_error = errno;
        return ready;
    }
    // ppoll() reported the socket readable, so a non-blocking read cannot outlast the limit; if
    // nothing is there after all, EAGAIN yields 0.
    return received_result(recv(int(s), buffer, capacity, MSG_DONTWAIT), received);
}

bool net_recv_queued(NetHandle s, uint8_t* buffer, size_t capacity, int* received)
{
    if (!usable(s))
        return false;
    const ssize_t got = recv(int(s), buffer, capacity, MSG_DONTWAIT);
    // Nothing queued and a failed read both give false, and neither updates g_last_error.
    if (got < 0)
        return false;
    *received = int(got);
    return true;
}

void net_close(NetHandle s)
{
    if (g_recv_limit.socket == s)
        g_recv_limit = {};
    if (s >= 0)
        close(int(s));
}

int net_last_error() { return g_last_error; }
