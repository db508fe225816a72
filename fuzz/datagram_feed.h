#pragma once

// The tool's socket layer (link/net_platform.h) played from a fuzzer's input:
// each wait for a reply takes the next event of the feed, and an empty feed
// times out at once. Nothing is sent anywhere.
//
// An event is two bytes, little-endian: the top 4 bits choose what happens,
// the low 12 a length. 0: a datagram of that many bytes follows (fewer when
// the input ends first); 1: the wait times out; 2: the wait fails; 3: the
// receive fails.

#include <cstddef>
#include <cstdint>

void datagram_feed_start(const uint8_t* data, size_t size);
// Requests sent since the start.
size_t datagram_feed_sent();
