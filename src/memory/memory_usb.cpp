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
constexpr int kMemoryMinInput = 9 + kUsbChunk;
// Flash: bank 7, complement 8; status 9.
constexpr int kFlashMinOutput = 9;
constexpr int kFlashMinInput = 10;

void build_memory_request(const char* letters, uint32_t address, int32_t n)
{
    uint8_t* request = g_usb.output_report.data();
    put_text(request + 1, letters);
    put_u32(request + 3, address);
    request[7] = uint8_t(n);
}

bool memory_reports_fit()
{
    return hid_reports_fit(kMemoryMinOutput, kMemoryMinInput, "memory transfers");
}

} // namespace

bool mem_write_usb(uint32_t address, const uint8_t* source, int32_t length)
{
    if (length <= 0)
        return true;
    if (!memory_reports_fit())
        return false;
    while (length > 0) {
        const int32_t n = std::min(length, kUsbChunk);
        build_memory_request("MW", address, n);
        std::memcpy(g_usb.output_report.data() + 8, source, size_t(n));
        if (!usb_exchange(usb_cmd::memory, address))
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
        build_memory_request("MR", address, n);
        if (!usb_exchange(usb_cmd::memory, address))
            return false;
        std::memcpy(destination, g_usb.input_report.data() + 9, size_t(n));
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
    uint8_t* request = g_usb.output_report.data();
    put_text(request + 1, "FL");
    request[7] = bank;
    request[8] = uint8_t(~bank);
    return usb_exchange(usb_cmd::flash_burn);
}
