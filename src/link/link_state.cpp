#include "link/link_state.h"

#include <cstring>

NetLink g_link;

void link_reset()
{
    g_link.kind = LinkKind::network;
    net_close(g_link.socket);
    g_link.socket = kNoSocket;
    g_link.peer_address = 0;
    std::memset(g_link.send_buffer, 0, sizeof g_link.send_buffer);
    std::memset(g_link.recv_buffer, 0, sizeof g_link.recv_buffer);
}

void net_link_open(const char* target)
{
    g_link.kind = LinkKind::network;
    g_link.peer_address = net_parse_ipv4(target);
    g_link.socket = net_open_udp();
}
