/*
 * Sends the memory commands as network datagrams. Writes and reads are split into chunks of at
 * most 1024 bytes, each exchanged before the next is built, with progress counted per chunk. Write
 * and flash requests are sealed with a checksum at offset 10; read requests carry none.
 */
#include "memory/memory_net.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/checksum.h"
#include "base/console.h"
#include "link/exchange.h"

namespace {

constexpr int32_t kNetChunk = 1024;

// The checksum field at offset 10 is zeroed, the datagram summed with the
// window the bootloader expects, and the result stored in the field.
uint32_t seal_request(uint8_t* request, uint32_t length)
{
    // Zeroing the field first makes the sum independent of whatever the field held before.
    put_u32(request + 10, 0);
    uint32_t checksum = block_checksum(request, length, 10, 4);
    put_u32(request + 10, checksum);
    return checksum;
}

} // namespace

bool mem_write_network(uint32_t address, const uint8_t* source, int32_t length)
{
    ConsoleBatch batch; // each chunk's lines go out with the next request
    // The buffer holds 20 header bytes plus one full chunk. It is reused for every chunk, with
    // each pass rewriting the header and data.
    uint8_t request[20 + kNetChunk];
    while (length > 0) {
        const int32_t n = std::min(length, kNetChunk);
        put_text(request, "ECUCOMMSMW");
        put_u32(request + 14, address);
        put_u16(request + 18, uint16_t(n));
        std::memcpy(request + 20, source, size_t(n));
        // The checksum covers only the 20 + n bytes that are sent, so leftover data from a longer
        // earlier chunk lies outside it.
        console_detail("CRC is %x\n", seal_request(request, uint32_t(20 + n)));
        if (!udp_exchange(net_cmd::mem_write, std::span(request, size_t(20 + n))))
            return false;
        console_work_done(uint64_t(n));
        address += uint32_t(n);
        source += n;
        length -= n;
    }
    return true;
}

bool mem_read_network(uint32_t address, uint8_t* destination, int32_t length)
{
    ConsoleBatch batch;
    uint8_t request[16];
    while (length > 0) {
        const int32_t n = std::min(length, kNetChunk);
        put_text(request, "ECUCOMMSMR");
        put_u32(request + 10, address);
        put_u16(request + 14, uint16_t(n));
        std::span<const uint8_t> reply;
        if (!udp_exchange(net_cmd::mem_read, request, &reply))
            return false;
        // The chunk's data starts at byte 22 of the accepted datagram. A 3000-byte read takes
        // chunks of 1024, 1024 and 952.
        std::memcpy(destination, reply.data() + 22, size_t(n));
        console_work_done(uint64_t(n));
        address += uint32_t(n);
        destination += n;
        length -= n;
    }
    return true;
}

bool flash_burn_network(uint8_t bank)
{
    uint8_t request[16];
    put_text(request, "ECUCOMMSFL");
    request[14] = bank;
    // Byte 15 carries the bank's complement; for example, bank 2 gives 0xFD.
    request[15] = uint8_t(~bank);
    seal_request(request, 16);
    return udp_exchange(net_cmd::flash_burn, request);
}
