#include "memory/slave_link.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/console.h"
#include "link/hid.h"
#include "link/usb_exchange.h"

bool slave_link_fits() { return hid_reports_fit(kSlaveMinOutput, kSlaveMinInput, "the slave link"); }

bool slave_link_start()
{
    if (!slave_link_fits())
        return false;
    put_text(g_usb.output_report.data() + 1, "SLS");
    return usb_exchange(usb_cmd::slave_start);
}

bool slave_link_write(uint32_t address, const uint8_t* source, int32_t size)
{
    console_detail("Writing %d bytes to address %x\n", size, unsigned(address));
    if (size > 0 && !slave_link_fits())
        return false;
    uint8_t* request = g_usb.output_report.data();
    for (int32_t offset = 0; offset < size;) {
        const int32_t n = std::min<int32_t>(kSlaveChunk, size - offset);
        put_text(request + 1, "SLW");
        request[4] = uint8_t(n);
        put_u32(request + 5, address + uint32_t(offset));
        std::memcpy(request + 9, source + offset, size_t(n));
        if (!usb_exchange(usb_cmd::slave_write))
            return false;
        put_text(request + 1, "SLQ");
        if (!usb_exchange(usb_cmd::slave_query))
            return false;
        console_work_done(uint64_t(n));
        offset += n;
    }
    return true;
}

bool slave_link_flash(int bank)
{
    uint8_t* request = g_usb.output_report.data();
    put_text(request + 1, "SLF");
    request[4] = uint8_t(bank);
    request[5] = uint8_t(~bank);
    return usb_exchange(usb_cmd::slave_burn, unsigned(bank));
}
