#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// What a reply must hold to answer a request: "ECUREPLY", the command letters,
// request bytes echoed at the same offsets, and a return code of 1.
struct EchoRange {
    uint16_t offset = 0;
    uint16_t length = 0;
};

// A reply that carries data must hold all of it: at least `offset` plus the
// 16-bit count that the request gives at `count_offset`.
struct ReplyData {
    int offset = -1; // -1: the reply carries no data
    uint16_t count_offset = 0;
};

struct ReplyRule {
    std::string_view letters;
    EchoRange echo{};
    int return_code_offset = -1; // -1: the command has none
    ReplyData data{};
};

// The progress lines a command prints around its exchange.
struct ExchangeLines {
    bool select_result = false;   // "Select returned %d\n"
    bool received_count = false;  // "Received %d bytes back\n"
    bool return_code = false;     // "Returncode is %d\n" for every datagram
    bool replied_ok = false;      // "Bootloader replied OK\n"
    bool send_error = false;      // "Was error %d\n" when the send fails
    // The bootloader start's own lines: "Sending bootstart packet\n" before
    // each request, "Got data, '%s'\n" for every datagram, "Bootloader
    // replied\n" on success, and nothing for a reply that fails its test or
    // when the attempts run out.
    bool start = false;
};

// True when the datagram of `reply_length` bytes at the head of `reply` (the
// receive buffer) is an acceptable reply to `request`.
using ReplyTest = bool (*)(const ReplyRule& rule, const uint8_t* request, const uint8_t* reply,
                           size_t reply_length);

bool reply_matches(const ReplyRule& rule, const uint8_t* request, const uint8_t* reply,
                   size_t reply_length);

constexpr int kNetAttempts = 5;

struct NetCommand {
    ReplyRule rule;
    ExchangeLines lines;
    int wait_seconds = 2;
    // The controller answers at once, so a lost datagram is resent after
    // about a round trip rather than the full wait (see ResendTimer); the
    // attempts and their total time remain the least it is given.
    bool quick_resend = false;
    int attempts = kNetAttempts;
    ReplyTest accepts = reply_matches;
    // The reply is text: a NUL is written after each datagram received.
    bool text_reply = false;
};

// The catalogue of network requests.
namespace net_cmd {
extern const NetCommand reboot;       // RB
extern const NetCommand flash_burn;   // FL
extern const NetCommand mem_write;    // MW
extern const NetCommand mem_read;     // MR
extern const NetCommand epcs_erase;   // EPER
extern const NetCommand epcs_write;   // EPWD
extern const NetCommand epcs_read;    // EPRD
extern const NetCommand start;        // the bootloader start
} // namespace net_cmd

// Waits until `deadline`, `milliseconds` from now, for one datagram into
// `buffer` (a packet buffer), with the results of net_wait_recv(). Lines held
// by a console batch go out as soon as the wait lasts.
int udp_wait_reply(std::chrono::steady_clock::time_point deadline, int milliseconds,
                   uint8_t* buffer, int* received);

// Sends `request` and waits for a fitting reply, up to the command's attempts
// (a quick resend command: until both its attempts and their fixed total time
// are spent). On success `reply` (if given) views the accepted datagram in the
// receive buffer, until the next exchange. On failure "Timed out or
// something\n" has been printed.
//
// A datagram that answers an earlier request of the run (see SentRequests)
// is dropped at no attempt. Whatever else an exchange saw (a resend, a
// datagram that failed the test, an empty datagram, a failed wait) may have
// left datagrams queued: they are discarded before the next request goes
// out, and before a resend, where the reply to the earlier attempt is taken
// from among them instead of resending. A clean exchange is followed by no
// extra system call.
bool udp_exchange(const NetCommand& command, std::span<const uint8_t> request,
                  std::span<const uint8_t>* reply = nullptr);
