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
//                                letters  echo       rc    select recv   rc     ok     senderr  wait quick
const NetCommand reboot     = {{"RB",   {0, 0},    -1}, {true,  true,  false, true,  false}, 2, false};
const NetCommand flash_burn = {{"FL",   {10, 6},   -1}, {false, false, false, false, false}, 2, false};
const NetCommand mem_write  = {{"MW",   {10, 10},  20}, {false, false, true,  false, false}, 2, true};
const NetCommand mem_read   = {{"MR",   {10, 6},   16, {22, 14}}, {false, false, true, false, false}, 2, true};
const NetCommand epcs_erase = {{"EPER", {12, 6},   18}, {false, true,  true,  false, false}, 5, false};
const NetCommand epcs_write = {{"EPWD", {12, 6},   20}, {true,  true,  true,  true,  false}, 2, false};
const NetCommand epcs_read  = {{"EPRD", {12, 4},   -1}, {false, false, false, false, true }, 2, true};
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
                          3, false, 6, start_reply_matches, true};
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

int udp_wait_reply(std::chrono::steady_clock::time_point deadline, int milliseconds,
                   uint8_t* buffer, int* received)
{
    const int ready = net_wait_recv(g_link.socket, std::min(kQuickWaitMs, milliseconds), buffer,
                                    kPacketBufferSize - 1, received);
    if (ready != 0 || milliseconds <= kQuickWaitMs)
        return ready;
    console_before_wait();
    // The first wait is rounded up to the system's ticks (5 ms can last 12):
    // the rest is measured to the deadline, so that a lost reply costs the
    // wait asked for and no more.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return 0;
    return net_wait_recv_precise(g_link.socket, left.count(), buffer, kPacketBufferSize - 1,
                                 received);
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

// Waits up to `wait_ms` from `sent_at` for the reply to `request` into the
// receive buffer, with the results of udp_wait_reply(); `accepted` tells
// whether the datagram passed the test. One that answers an earlier request
// instead is dropped, and the wait goes on for the rest of its time.
int receive_reply(const NetCommand& command, const uint8_t* request, int wait_ms,
                  std::chrono::steady_clock::time_point sent_at, int* got, bool* accepted)
{
    const auto deadline = sent_at + std::chrono::milliseconds(wait_ms);
    for (int left = wait_ms;;) {
        const int ready = udp_wait_reply(deadline, left, g_link.recv_buffer, got);
        if (ready != 1 || *got <= 0)
            return ready;
        *accepted = passes(command, request, size_t(*got));
        if (*accepted || !answers_earlier_request(size_t(*got)))
            return ready;
        if ((left = wait_left_ms(sent_at, wait_ms)) == 0)
            return 0;
    }
}

int64_t microseconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// The wait for attempt `attempt` in milliseconds, or 0 when the request is
// given up.
int attempt_wait_ms(const NetCommand& command, int attempt,
                    std::chrono::steady_clock::time_point first_sent)
{
    const int fixed_ms = command.wait_seconds * 1000;
    if (!command.quick_resend || g_link.fixed_waits)
        return attempt < command.attempts ? fixed_ms : 0;
    const int64_t elapsed_us = attempt == 0 ? 0 : microseconds_since(first_sent);
    const int64_t wait_us = g_link.resend.next_wait_us(attempt, command.attempts, elapsed_us,
                                                       int64_t(command.attempts) * fixed_ms * 1000);
    return int((wait_us + 999) / 1000);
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

bool attempt_exchange(const NetCommand& command, std::span<const uint8_t> request,
                      std::span<const uint8_t>* reply)
{
    const ExchangeLines& lines = command.lines;
    std::chrono::steady_clock::time_point first_sent;
    // The total time is patience with silence: past its attempts, a request
    // whose last attempt was refused, or whose wait failed at once (no
    // socket), is given up as at fixed waits.
    bool silent = true;
    for (int attempt = 0;; ++attempt) {
        const int wait_ms = !silent && attempt >= command.attempts
                                ? 0
                                : attempt_wait_ms(command, attempt, first_sent);
        if (wait_ms == 0)
            break;
        int got = 0, ready = 1;
        silent = false;
        bool accepted = attempt > 0 && queued_reply(command, request.data(), &got);
        if (!accepted) {
            if (attempt > 0) {
                // Beyond its fixed count a quick resend has no last attempt
                // to name: 0 leaves the count out.
                console_retry(attempt + 1, attempt < command.attempts ? command.attempts : 0);
            } else if (g_link.discard_queued) {
                while (net_recv_queued(g_link.socket, g_link.recv_buffer, kPacketBufferSize - 1,
                                       &got)) {
                }
            }
            g_link.discard_queued = true;
            if (lines.start)
                console_log("Sending bootstart packet\n");
            int sent = net_sendto(g_link.socket, request.data(), request.size(),
                                  g_link.peer_address, kControllerPort);
            if (sent == -1 && lines.send_error) {
                console_log("Was error %d\n", net_last_error());
                console_before_wait();
                sleep_ms(2);
            }
            const auto sent_at = std::chrono::steady_clock::now();
            if (attempt == 0)
                first_sent = sent_at;
            ready = receive_reply(command, request.data(), wait_ms, sent_at, &got, &accepted);
            // Only a request sent once gives its round trip: the reply to a
            // resent one may answer any of its copies.
            if (accepted && attempt == 0 && command.quick_resend)
                g_link.resend.sample(microseconds_since(sent_at));
        }
        if (lines.select_result)
            console_detail("Select returned %d\n", ready);
        if (ready == -1) {
            console_log("Was error %d\n", net_last_error());
            console_before_wait();
            sleep_ms(2);
            continue;
        }
        if (ready == 0) {
            silent = true;
            continue;
        }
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
            if (reply)
                *reply = {g_link.recv_buffer, size_t(got)};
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

bool udp_exchange(const NetCommand& command, std::span<const uint8_t> request,
                  std::span<const uint8_t>* reply)
{
    ConsoleBatch batch;
    const bool done = attempt_exchange(command, request, reply);
    g_link.sent.note(command, request.data(), request.size());
    return done;
}
