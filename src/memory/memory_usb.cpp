/*
 * Sends the memory commands as USB reports through usb_exchange, in chunks of at most 24 bytes.
 * Before any transfer, hid_reports_fit checks the open device's report sizes against the largest
 * request and reply the command needs, and prints a refusal when they are too small. Each chunk
 * names its bytes by report offset. Everything else in the report stays as the previous request
 * left it, including data bytes past a short final chunk.
 */
#include "memory/memory_usb.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/console.h"
#include "link/hid.h"
#include "link/usb_exchange.h"

namespace {

constexpr int32_t kUsbChunk = 24;
// Request: letters 1-2, address 3-6, length 7, data from 8. Reply: echo 1-7,
// status 8, data from 9.
constexpr int kMemoryMinOutput = 8 + kUsbChunk;
// 9 + 24 = 33, so a full chunk's data ends at input byte 32.
constexpr int kMemoryMinInput = 9 + kUsbChunk;
// Flash: bank 7, complement 8; status 9.
constexpr int kFlashMinOutput = 9;
constexpr int kFlashMinInput = 10;

bool memory_reports_fit()
{
    return hid_reports_fit(kMemoryMinOutput, kMemoryMinInput, "memory transfers");
}

} // namespace

bool mem_write_usb(uint32_t address, const uint8_t* source, int32_t length)
{
    // A zero or negative length succeeds without checking report sizes or touching the device.
    if (length <= 0)
        return true;
    if (!memory_reports_fit())
        return false;
    while (length > 0) {
        const int32_t n = std::min(length, kUsbChunk);
        uint8_t address_bytes[4];
        put_u32(address_bytes, address);
        // n is between 1 and 24, so it fits the single count byte.
        const uint8_t count = uint8_t(n);
        if (!usb_exchange(usb_cmd::memory,
                          {{1, text_bytes("MW")}, {3, address_bytes}, {7, {&count, 1}},
                           {8, {source, size_t(n)}}},
                          address))
            return false;
        console_work_done(uint64_t(n));
        address += uint32_t(n);
        source += n;
        length -= n;
    }
    return true;
}

bool mem_read_usb(uint32_t address, uint8_t* destination, int32_t length)
{
    if (length <= 0)
        return true;
    if (!memory_reports_fit())
        return false;
    while (length > 0) {
        const int32_t n = std::min(length, kUsbChunk);
        uint8_t address_bytes[4];
        put_u32(address_bytes, address);
        const uint8_t count = uint8_t(n);
        std::span<const uint8_t> reply;
        if (!usb_exchange(usb_cmd::memory,
                          {{1, text_bytes("MR")}, {3, address_bytes}, {7, {&count, 1}}}, address,
                          &reply))
            return false;
        // The data follows the status byte. A 50-byte read takes chunks of 24, 24 and 2.
        std::memcpy(destination, reply.data() + 9, size_t(n));
        console_work_done(uint64_t(n));
        address += uint32_t(n);
        destination += n;
        length -= n;
    }
    return true;
}

bool flash_burn_usb(uint8_t bank)
{
    if (!hid_reports_fit(kFlashMinOutput, kFlashMinInput, "flash burning"))
        return false;
    // Bytes 3-6 keep what the previous request left there.
    const uint8_t banks[] = {bank, uint8_t(~bank)};
    return usb_exchange(usb_cmd::flash_burn, {{1, text_bytes("FL")}, {7, banks}});
}
