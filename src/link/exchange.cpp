#include "link/exchange.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/bytes.h"
#include "base/console.h"
#include "base/sleep.h"
#include "link/link_state.h"

namespace net_cmd {
// clang-format off
//                                letters  echo       rc    select recv   rc     ok     senderr  wait
const NetCommand reboot     = {{"RB",   {0, 0},    -1}, {true,  true,  false, true,  false}, 2};
const NetCommand flash_burn = {{"FL",   {10, 6},   -1}, {false, false, false, false, false}, 2};
const NetCommand mem_write  = {{"MW",   {10, 10},  20}, {false, false, true,  false, false}, 2};
const NetCommand mem_read   = {{"MR",   {10, 6},   16, {22, 14}}, {false, false, true, false, false}, 2};
const NetCommand epcs_erase = {{"EPER", {12, 6},   18}, {false, true,  true,  false, false}, 5};
const NetCommand epcs_write = {{"EPWD", {12, 6},   20}, {true,  true,  true,  true,  false}, 2};
const NetCommand epcs_read  = {{"EPRD", {12, 4},   -1}, {false, false, false, false, true }, 2};
// clang-format on
namespace {
// Compared as text: a NUL inside the first 22 bytes is no confirmation.
bool start_reply_matches(const ReplyRule& rule, const uint8_t*, const uint8_t* reply, size_t)
{
    return std::strncmp(reinterpret_cast<const char*>(reply), rule.letters.data(),
                        rule.letters.size()) == 0;
}
} // namespace
const NetCommand start = {{"ECUREPLYU!AMBOOTLOADER"}, {true, false, false, false, false, true},
                          3, 6, start_reply_matches, true};
} // namespace net_cmd

bool reply_matches(const ReplyRule& rule, const uint8_t* request, const uint8_t* reply,
                   size_t reply_length)
{
    if (rule.data.offset >= 0 &&
        reply_length < size_t(rule.data.offset) + get_u16(request + rule.data.count_offset))
        return false;
    if (!has_text(reply, "ECUREPLY") || !has_text(reply + 8, rule.letters))
        return false;
    for (uint16_t i = 0; i < rule.echo.length; ++i)
        if (reply[rule.echo.offset + i] != request[rule.echo.offset + i])
            return false;
    return rule.return_code_offset < 0 || get_u16(reply + rule.return_code_offset) == 1;
}

namespace {
// A reply on loopback or a LAN comes well within this; a longer wait is a
// pause a watcher could notice, so held lines are written first.
constexpr int kQuickWaitMs = 5;
} // namespace

int udp_wait_reply(int milliseconds, uint8_t* buffer, int* received)
{
    const int ready = net_wait_recv(g_link.socket, std::min(kQuickWaitMs, milliseconds), buffer,
                                    kPacketBufferSize - 1, received);
    if (ready != 0 || milliseconds <= kQuickWaitMs)
        return ready;
    console_before_wait();
    return net_wait_recv(g_link.socket, milliseconds - kQuickWaitMs, buffer,
                         kPacketBufferSize - 1, received);
}

namespace {
// Whether the datagram of `length` bytes in the receive buffer passes the
// command's reply test.
bool passes(const NetCommand& command, const uint8_t* request, size_t length)
{
    if (command.text_reply)
        g_link.recv_buffer[length] = 0;
    return command.accepts(command.rule, request, g_link.recv_buffer, length);
}

// Whether the datagram in the receive buffer answers a request sent earlier
// in this run: a copy of a reply already had, or of one to a resend.
bool answers_earlier_request(size_t length)
{
    return g_link.sent.any([length](const NetCommand& command, const uint8_t* request) {
        return command.accepts(command.rule, request, g_link.recv_buffer, length);
    });
}

// Waits for the reply to `request` into the receive buffer, with the results
// of udp_wait_reply(); `accepted` tells whether the datagram passed the test.
// One that answers an earlier request instead is dropped, and the wait goes
// on for the rest of its time.
int receive_reply(const NetCommand& command, const uint8_t* request, int* got, bool* accepted)
{
    const int wait_ms = command.wait_seconds * 1000;
    const auto start = std::chrono::steady_clock::now();
    for (int left = wait_ms;;) {
        const int ready = udp_wait_reply(left, g_link.recv_buffer, got);
        if (ready != 1 || *got <= 0)
            return ready;
        *accepted = passes(command, request, size_t(*got));
        if (*accepted || !answers_earlier_request(size_t(*got)))
            return ready;
        if ((left = wait_left_ms(start, wait_ms)) == 0)
            return 0;
    }
}

// Before a resend, what is queued goes, one datagram at a time: true, with
// the datagram in the receive buffer, when one of them is the reply to the
// request's earlier attempt, which makes the resend needless.
bool queued_reply(const NetCommand& command, const uint8_t* request, int* got)
{
    while (net_recv_queued(g_link.socket, g_link.recv_buffer, kPacketBufferSize - 1, got))
        if (*got > 0 && passes(command, request, size_t(*got)))
            return true;
    return false;
}

bool attempt_exchange(size_t length, const NetCommand& command, int* received,
                      const uint8_t* request)
{
    const ExchangeLines& lines = command.lines;
    for (int attempt = 0; attempt < command.attempts; ++attempt) {
        int got = 0, ready = 1;
        bool accepted = attempt > 0 && queued_reply(command, request, &got);
        if (!accepted) {
            if (attempt > 0) {
                console_retry(attempt + 1, command.attempts);
            } else if (g_link.discard_queued) {
                while (net_recv_queued(g_link.socket, g_link.recv_buffer, kPacketBufferSize - 1,
                                       &got)) {
                }
            }
            g_link.discard_queued = true;
            if (lines.start)
                console_log("Sending bootstart packet\n");
            int sent = net_sendto(g_link.socket, request, length, g_link.peer_address,
                                  kControllerPort);
            if (sent == -1 && lines.send_error) {
                console_log("Was error %d\n", net_last_error());
                console_before_wait();
                sleep_ms(2);
            }
            ready = receive_reply(command, request, &got, &accepted);
        }
        if (lines.select_result)
            console_detail("Select returned %d\n", ready);
        if (ready == -1) {
            console_log("Was error %d\n", net_last_error());
            console_before_wait();
            sleep_ms(2);
            continue;
        }
        if (ready == 0)
            continue;
        if (lines.received_count)
            console_detail("Received %d bytes back\n", got);
        if (got == -1)
            console_log("Error in recvfrom: %d\n", net_last_error());
        if (got <= 0)
            continue;
        if (lines.start)
            console_log("Got data, '%s'\n", reinterpret_cast<const char*>(g_link.recv_buffer));
        if (lines.return_code)
            console_detail("Returncode is %d\n",
                        get_u16(g_link.recv_buffer + command.rule.return_code_offset));
        if (accepted) {
            if (lines.replied_ok)
                console_detail("Bootloader replied OK\n");
            if (lines.start)
                console_log("Bootloader replied\n");
            if (received)
                *received = got;
            g_link.discard_queued = attempt > 0;
            return true;
        }
        // Damaged, foreign, a refusal, or left over from before this run: it
        // costs this attempt.
        if (!lines.start)
            console_log("Got an invalid reply\n");
    }
    if (!lines.start)
        console_log("Timed out or something\n");
    return false;
}
} // namespace

bool udp_exchange(size_t length, const NetCommand& command, int* received, const uint8_t* request)
{
    ConsoleBatch batch;
    if (request == nullptr)
        request = g_link.send_buffer;
    const bool done = attempt_exchange(length, command, received, request);
    g_link.sent.note(command, request, length);
    return done;
}
