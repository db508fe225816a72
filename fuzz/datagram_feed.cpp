/*
 * Replaces the network platform functions with a fake driven by fuzzer bytes held in one global
 * cursor. datagram_feed_start must be called before any wait. Each net_wait_recv consumes one
 * two-byte event and, for a datagram, its payload. net_sendto only reads and counts what is sent,
 * and the other functions return fixed values so that no socket is opened and sleeps return at
 * once.
 */
#include "datagram_feed.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/sleep.h"
#include "link/net_platform.h"

namespace {

struct Feed {
    const uint8_t* next = nullptr;
    const uint8_t* end = nullptr;
    size_t sent = 0;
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

NetHandle net_open_udp() { return 3; }

int net_sendto(NetHandle, const uint8_t* data, size_t length, uint32_t, uint16_t)
{
    // Every byte sent must be one the tool may read.
    volatile uint8_t sum = 0;
    // The volatile sum forces a read of every byte up to length, so a sanitizer flags a buffer
    // shorter than the length claimed.
    for (size_t i = 0; i < length; ++i)
        sum = uint8_t(sum + data[i]);
    ++g_feed.sent;
    return int(length);
}

int net_wait_recv(NetHandle, int, uint8_t* buffer, size_t capacity, int* received)
{
    // With fewer than two bytes left the wait times out, just as for event 1.
    if (g_feed.end - g_feed.next < 2)
        return 0;
    const unsigned word = unsigned(g_feed.next[0]) | unsigned(g_feed.next[1]) << 8;
    g_feed.next += 2;
    // & 3 keeps only the low two of the top four bits, so nibbles 4 to 15 repeat events 0 to 3.
    // For example, bytes 0x05 0x10 give word 0x1005 and event 1, a timeout.
    const int event = int(word >> 12) & 3;
    if (event == kTimeOut)
        return 0;
    if (event == kWaitFails)
        return -1;
    if (event == kReceiveFails) {
        errno = ECONNREFUSED;
        *received = -1;
        return 1;
    }
    const size_t available = size_t(g_feed.end - g_feed.next);
    // The length is clamped to the bytes left. The cursor then skips the whole length even when
    // only capacity bytes are copied.
    const size_t length = std::min<size_t>(word & 0xFFF, available);
    // Like a datagram socket: what does not fit is lost.
    std::memcpy(buffer, g_feed.next, std::min(length, capacity));
    g_feed.next += length;
    *received = int(std::min(length, capacity));
    return 1;
}

int net_wait_recv_precise(NetHandle s, int64_t, uint8_t* buffer, size_t capacity, int* received)
{
    return net_wait_recv(s, 1, buffer, capacity, received);
}

bool net_recv_queued(NetHandle, uint8_t*, size_t, int*) { return false; }

void net_close(NetHandle) {}

int net_last_error() { return ECONNREFUSED; }

void sleep_ms(int) {}
