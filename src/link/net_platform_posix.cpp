#include "link/net_platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {
int g_last_error = 0;

bool usable(net_handle s)
{
    if (s < 0 || s >= FD_SETSIZE) {
        g_last_error = EBADF;
        return false;
    }
    return true;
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

net_handle net_open_udp()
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
    return fd;
}

int net_sendto(net_handle s, const uint8_t* data, size_t length, uint32_t address_be,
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

int net_wait_readable(net_handle s, int seconds)
{
    if (!usable(s))
        return -1;
    fd_set reads;
    FD_ZERO(&reads);
    FD_SET(int(s), &reads);
    timeval limit{seconds, 0};
    return track(select(int(s) + 1, &reads, nullptr, nullptr, &limit));
}

int net_recv(net_handle s, uint8_t* buffer, size_t capacity)
{
    if (!usable(s))
        return -1;
    return track(recv(int(s), buffer, capacity, 0));
}

void net_close(net_handle s)
{
    if (s >= 0)
        close(int(s));
}

int net_last_error() { return g_last_error; }

void sleep_ms(int milliseconds)
{
    timespec t{milliseconds / 1000, long(milliseconds % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}
