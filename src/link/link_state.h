#pragma once

#include <cstddef>
#include <cstdint>

#include "link/net_platform.h"
#include "link/resend_timer.h"
#include "link/sent_requests.h"

struct NetCommand;

constexpr uint16_t kControllerPort = 16161;
constexpr size_t kPacketBufferSize = 4096;

// The network link: one controller per run. The receive buffer is never
// cleared; reply tests read it at fixed offsets, including bytes that an
// earlier datagram left behind.
struct NetLink {
    NetHandle socket = kNoSocket;
    uint32_t peer_address = 0; // network byte order
    uint8_t recv_buffer[kPacketBufferSize] = {};
    // Set after an exchange that saw anything but one accepted reply.
    bool discard_queued = false;
    SentRequests<NetCommand> sent;
    // This run's round trips, for the quick resends.
    ResendTimer resend;
    // ZEVIREZ_FIXED_WAITS set: every request waits its full fixed time.
    bool fixed_waits = false;
};

extern NetLink g_link;

// Back to the state of a fresh process (for in-process runs).
void link_reset();
// Every request of the rest of the run waits its full fixed time.
void link_use_fixed_waits();
// Opens the network link to `target`. False, with nothing opened, unless the
// target is four decimal numbers 0-255 joined by dots naming one host: not
// 0.0.0.0, 255.255.255.255 nor a multicast address (224.0.0.0/4).
bool net_link_open(const char* target);
