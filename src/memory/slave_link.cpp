/*
 * Drives the slave processor link over USB reports: a start request, chunked writes of at most 32
 * bytes each followed by a query, and a flash burn. Report sizes are checked with hid_reports_fit
 * before a start and before a non-empty write. slave_link_flash sends its request without that
 * check.
 */
#include "memory/slave_link.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/console.h"
#include "link/hid.h"
#include "link/usb_exchange.h"

namespace {
// Whether the open device's reports can carry the slave link; prints a
// refusal when not.
bool slave_link_fits() { return hid_reports_fit(kSlaveMinOutput, kSlaveMinInput, "the slave link"); }
} // namespace

bool slave_link_start()
{
    if (!slave_link_fits())
        return false;
    return usb_exchange(usb_cmd::slave_start, {{1, text_bytes("SLS")}});
}

bool slave_link_write(uint32_t address, const uint8_t* source, int32_t size)
{
    console_detail("Writing %d bytes to address %x\n", size, unsigned(address));
    // A zero or negative size skips both the check and the loop, and returns true after the detail
    // line.
    if (size > 0 && !slave_link_fits())
        return false;
    for (int32_t offset = 0; offset < size;) {
        const int32_t n = std::min<int32_t>(kSlaveChunk, size - offset);
        const uint8_t count = uint8_t(n);
        uint8_t address_bytes[4];
        // Each chunk's address is the base plus its offset; with base 0x1000, the second chunk
        // goes to 0x1020.
        put_u32(address_bytes, address + uint32_t(offset));
        if (!usb_exchange(usb_cmd::slave_write, {{1, text_bytes("SLW")}, {4, {&count, 1}},
                                                 {5, address_bytes},
                                                 {9, {source + offset, size_t(n)}}}))
            return false;
        // Goes out with the write's count, address and data still in the report.
        if (!usb_exchange(usb_cmd::slave_query, {{1, text_bytes("SLQ")}}))
            return false;
        console_work_done(uint64_t(n));
        offset += n;
    }
    return true;
}

bool slave_link_flash(int bank)
{
    // Bank 1 gives bytes 0x01 and 0xFE, placed at report bytes 4 and 5.
    const uint8_t banks[] = {uint8_t(bank), uint8_t(~bank)};
    return usb_exchange(usb_cmd::slave_burn, {{1, text_bytes("SLF")}, {4, banks}}, unsigned(bank));
}
