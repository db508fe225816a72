#include "link/exchange.h"

#include "cli/console.h"
#include "link/link_state.h"
#include "link/wire.h"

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

int udp_wait_reply(int seconds, int* received)
{
    const int ready = net_wait_recv(g_link.socket, kQuickWaitMs, g_link.recv_buffer,
                                    kPacketBufferSize - 1, received);
    if (ready != 0)
        return ready;
    console_before_wait();
    return net_wait_recv(g_link.socket, seconds * 1000 - kQuickWaitMs, g_link.recv_buffer,
                         kPacketBufferSize - 1, received);
}

bool udp_exchange(size_t length, const NetCommand& command, int* received)
{
    ConsoleBatch batch;
    const ExchangeLines& lines = command.lines;
    for (int attempts_left = kNetAttempts; attempts_left > 0; --attempts_left) {
        if (attempts_left < kNetAttempts)
            console_retry(kNetAttempts - attempts_left + 1, kNetAttempts);
        int sent = net_sendto(g_link.socket, g_link.send_buffer, length, g_link.peer_address,
                              kControllerPort);
        if (sent == -1 && lines.send_error) {
            console_log("Was error %d\n", net_last_error());
            console_before_wait();
            sleep_ms(2);
        }
        int got = 0;
        int ready = udp_wait_reply(command.wait_seconds, &got);
        if (lines.select_result)
            console_log("Select returned %d\n", ready);
        if (ready == -1) {
            console_log("Was error %d\n", net_last_error());
            console_before_wait();
            sleep_ms(2);
            continue;
        }
        if (ready == 0)
            continue;
        if (lines.received_count)
            console_log("Received %d bytes back\n", got);
        if (got == -1)
            console_log("Error in recvfrom: %d\n", net_last_error());
        if (got <= 0)
            continue;
        if (lines.return_code)
            console_log("Returncode is %d\n",
                        get_u16(g_link.recv_buffer + command.rule.return_code_offset));
        if (reply_matches(command.rule, g_link.send_buffer, g_link.recv_buffer, size_t(got))) {
            if (lines.replied_ok)
                console_log("Bootloader replied OK\n");
            if (received)
                *received = got;
            return true;
        }
        // A reply left over from an earlier request costs this attempt too.
        console_log("Got an invalid reply\n");
    }
    console_log("Timed out or something\n");
    return false;
}
