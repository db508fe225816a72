#include "datagram_feed.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "link/net_platform.h"

namespace {

struct Feed {
    const uint8_t* next = nullptr;
    const uint8_t* end = nullptr;
    size_t sent = 0;
    // The event that the last wait announced, taken by the receive after it.
    int pending = -1;
    const uint8_t* datagram = nullptr;
    size_t datagram_length = 0;
} g_feed;

enum Event { kDatagram = 0, kTimeOut = 1, kWaitFails = 2, kReceiveFails = 3 };

} // namespace

void datagram_feed_start(const uint8_t* data, size_t size)
{
    g_feed = Feed{data, data + size};
}

size_t datagram_feed_sent() { return g_feed.sent; }

void net_startup() {}

uint32_t net_parse_ipv4(const char*) { return 0x0100007F; }

net_handle net_open_udp() { return 3; }

int net_sendto(net_handle, const uint8_t* data, size_t length, uint32_t, uint16_t)
{
    // Every byte sent must be one the tool may read.
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i)
        sum = uint8_t(sum + data[i]);
    ++g_feed.sent;
    return int(length);
}

int net_wait_readable(net_handle, int)
{
    if (g_feed.end - g_feed.next < 2)
        return 0;
    const unsigned word = unsigned(g_feed.next[0]) | unsigned(g_feed.next[1]) << 8;
    g_feed.next += 2;
    const int event = int(word >> 12) & 3;
    if (event == kTimeOut)
        return 0;
    if (event == kWaitFails)
        return -1;
    g_feed.pending = event;
    if (event == kDatagram) {
        const size_t available = size_t(g_feed.end - g_feed.next);
        g_feed.datagram_length = word & 0xFFF;
        if (g_feed.datagram_length > available)
            g_feed.datagram_length = available;
        g_feed.datagram = g_feed.next;
        g_feed.next += g_feed.datagram_length;
    }
    return 1;
}

int net_recv(net_handle, uint8_t* buffer, size_t capacity)
{
    const int event = g_feed.pending;
    g_feed.pending = -1;
    if (event != kDatagram) {
        errno = ECONNREFUSED;
        return -1;
    }
    // Like a datagram socket: what does not fit is lost.
    const size_t length = g_feed.datagram_length < capacity ? g_feed.datagram_length : capacity;
    std::memcpy(buffer, g_feed.datagram, length);
    return int(length);
}

void net_close(net_handle) {}

int net_last_error() { return ECONNREFUSED; }

void sleep_ms(int) {}
