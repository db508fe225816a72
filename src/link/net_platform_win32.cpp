/*
 * Provides the same socket interface over Winsock. net_startup() must run first, since it starts
 * Winsock 2.2. Every wait selects on the socket before calling recv(), so recv() never blocks for
 * a time-out of its own. Failures store WSAGetLastError() in g_last_error, which net_last_error()
 * reports, and kNoSocket is refused before any Winsock call.
 */
#include "link/net_platform.h"

#include <algorithm>

#include <winsock2.h>
#include <windows.h>

namespace {
int g_last_error = 0;

// kNoSocket is refused here so that it never reaches Winsock as a handle value.
bool usable(NetHandle s, SOCKET* out)
{
    if (s == kNoSocket) {
        g_last_error = WSAENOTSOCK;
        return false;
    }
    *out = SOCKET(s);
    return true;
}

// Records the error only on SOCKET_ERROR and passes every result through unchanged.
int track(int result)
{
    if (result == SOCKET_ERROR)
        g_last_error = WSAGetLastError();
    return result;
}
} // namespace

void net_startup()
{
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
}

uint32_t net_parse_ipv4(const char* text) { return inet_addr(text); }

NetHandle net_open_udp()
{
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        g_last_error = WSAGetLastError();
        return kNoSocket;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
    return NetHandle(s);
}

int net_sendto(NetHandle h, const uint8_t* data, size_t length, uint32_t address_be,
               uint16_t port)
{
    SOCKET s;
    if (!usable(h, &s))
        return -1;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = address_be;
    return track(sendto(s, reinterpret_cast<const char*>(data), int(length), 0,
                        reinterpret_cast<sockaddr*>(&peer), sizeof peer));
}

// Converts milliseconds to microseconds with a floor of 1 ms, so 250 becomes 250000 and 0 becomes
// 1000.
int net_wait_recv(NetHandle h, int milliseconds, uint8_t* buffer, size_t capacity,
                  int* received)
{
    // select() has no tick rounding to spare a call on.
    return net_wait_recv_precise(h, int64_t(std::max(milliseconds, 1)) * 1000, buffer, capacity,
                                 received);
}

int net_wait_recv_precise(NetHandle h, int64_t microseconds, uint8_t* buffer, size_t capacity,
                          int* received)
{
    SOCKET s;
    if (!usable(h, &s))
        return -1;
    if (microseconds < 1)
        microseconds = 1;
    fd_set reads;
    FD_ZERO(&reads);
    FD_SET(s, &reads);
    // For example, 1'500'000 microseconds becomes 1 second and 500000 microseconds.
    timeval limit{long(microseconds / 1'000'000), long(microseconds % 1'000'000)};
    // The first argument is ignored by Winsock. A time-out on recv() itself
    // would leave a Winsock socket in an undefined state, hence select().
    const int ready = track(select(0, &reads, nullptr, nullptr, &limit));
    // A return of 0 means the time-out passed with no datagram; SOCKET_ERROR is passed on with its
    // error already recorded.
    if (ready != 1)
        return ready;
    *received = track(recv(s, reinterpret_cast<char*>(buffer), int(capacity), 0));
    return 1;
}

bool net_recv_queued(NetHandle h, uint8_t* buffer, size_t capacity, int* received)
{
    SOCKET s;
    if (!usable(h, &s))
        return false;
    fd_set reads;
    FD_ZERO(&reads);
    FD_SET(s, &reads);
    // A zero time-out makes select() a poll, so an empty queue returns false at once.
    timeval now{0, 0};
    if (select(0, &reads, nullptr, nullptr, &now) != 1)
        return false;
    const int got = recv(s, reinterpret_cast<char*>(buffer), int(capacity), 0);
    if (got == SOCKET_ERROR)
        return false;
    *received = got;
    return true;
}

void net_close(NetHandle h)
{
    if (h != kNoSocket)
        closesocket(SOCKET(h));
}

int net_last_error() { return g_last_error; }
