// Every network request of the tool, answered by whatever datagrams the input
// holds: the reply tests, the bootloader start's comparison and the block
// length rule of the configuration flash read, inside the real exchanges.
//
// Input: one byte choosing the request, four bytes of address, two of length,
// then the events of datagram_feed.h.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "datagram_feed.h"
#include "fpga/epcs.h"
#include "fpga/epcs_read_range.h"
#include "link/bootloader.h"
#include "link/link_state.h"
#include "memory/bootloader_link.h"
#include "memory/config_flash.h"
#include "memory/memory.h"

namespace {

constexpr size_t kHeader = 7;
constexpr uint32_t kMaxBlock = 3000; // three network chunks and a part

// A reply that was taken must at least carry the magic and the request's letters.
void check_taken(std::string_view letters)
{
    if (!has_text(g_link.recv_buffer, "ECUREPLY") || !has_text(g_link.recv_buffer + 8, letters))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The exchanges' progress lines are of no interest here.
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kHeader)
        return 0;
    const uint8_t choice = data[0];
    const uint32_t address = get_u32(data + 1);
    const uint16_t field = get_u16(data + 5);
    link_reset();
    net_link_open("127.0.0.1");
    datagram_feed_start(data + kHeader, size - kHeader);

    switch (choice % 8) {
    case 0:
        bootloader_reboot();
        break;
    case 1:
        if (flash_burn(uint8_t(field)))
            check_taken("FL");
        break;
    case 2: {
        const int32_t length = int32_t(field % (kMaxBlock + 1));
        std::unique_ptr<uint8_t[]> source(new uint8_t[size_t(length) + 1]);
        std::memset(source.get(), 0x5A, size_t(length));
        if (mem_write(address, source.get(), length) && length > 0)
            check_taken("MW");
        break;
    }
    case 3: {
        // Exactly as long as the block: any copy past it shows.
        const int32_t length = int32_t(field % (kMaxBlock + 1));
        std::unique_ptr<uint8_t[]> destination(new uint8_t[size_t(length) + (length == 0)]);
        if (mem_read(address, destination.get(), length) && length > 0)
            check_taken("MR");
        break;
    }
    case 4:
        if (epcs_erase(address))
            check_taken("EPER");
        break;
    case 5:
        if (epcs_write(address, field))
            check_taken("EPWD");
        break;
    case 6: {
        const int32_t length = int32_t(1 + field % 3) * kEpcsBlockSize;
        std::unique_ptr<uint8_t[]> out(new uint8_t[size_t(length)]);
        if (epcs_read_range(address, length, out.get())) {
            check_taken("EPRD");
            if (get_u32(g_link.recv_buffer + 12) != address + uint32_t(length) - kEpcsBlockSize)
                std::abort();
        }
        break;
    }
    default:
        if (bootloader_start_network() && !has_text(g_link.recv_buffer, "ECUREPLYU!AMBOOTLOADER"))
            std::abort();
        break;
    }
    return 0;
}
