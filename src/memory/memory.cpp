/*
 * Routes each memory command to its USB or network form by the link kind in g_link. The kind is
 * checked again on every call.
 */
#include "memory/memory.h"

#include "link/link_state.h"
#include "memory/memory_net.h"
#include "memory/memory_usb.h"

bool mem_write(uint32_t address, const uint8_t* source, int32_t length)
{
    // Any link kind other than usb takes the network form.
    if (g_link.kind == LinkKind::usb)
        return mem_write_usb(address, source, length);
    return mem_write_network(address, source, length);
}

bool mem_read(uint32_t address, uint8_t* destination, int32_t length)
{
    if (g_link.kind == LinkKind::usb)
        return mem_read_usb(address, destination, length);
    return mem_read_network(address, destination, length);
}

bool flash_burn(uint8_t bank)
{
    if (g_link.kind == LinkKind::usb)
        return flash_burn_usb(bank);
    return flash_burn_network(bank);
}
