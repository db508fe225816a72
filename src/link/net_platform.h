#pragma once

#include <cstddef>
#include <cstdint>

// The few datagram socket calls the bootloader link needs, with the platform's
// own error codes. A handle of -1 stands for "no socket": every call on it
// fails with the platform's bad-descriptor code and touches nothing.
using NetHandle = long long;
constexpr NetHandle kNoSocket = -1;

void net_startup();
// Dotted IPv4 text to an address in network byte order; 0xFFFFFFFF when unparsable.
uint32_t net_parse_ipv4(const char* text);
// A UDP socket bound to the wildcard address, port chosen by the system (unchecked).
NetHandle net_open_udp();
int net_sendto(NetHandle s, const uint8_t* data, size_t length, uint32_t address_be,
               uint16_t port);
// Waits up to `milliseconds` (at least 1) for a datagram and receives it, as
// select() followed by recv() would: -1 when the wait itself fails, 0 on
// time-out, otherwise 1 with recv()'s result in *received.
int net_wait_recv(NetHandle s, int milliseconds, uint8_t* buffer, size_t capacity,
                  int* received);
// As net_wait_recv(), for up to `microseconds` (at least 1), ending close to
// that time: a socket's own receive time-out may be rounded up to the
// system's ticks, this wait is not, but it may cost a call of its own.
int net_wait_recv_precise(NetHandle s, int64_t microseconds, uint8_t* buffer, size_t capacity,
                          int* received);
// Receives, without waiting, one datagram already queued: true with recv()'s
// result in *received, false when none is queued.
bool net_recv_queued(NetHandle s, uint8_t* buffer, size_t capacity, int* received);
void net_close(NetHandle s);
int net_last_error();
