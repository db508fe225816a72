// EPER, EPWD and EPRD: the FPGA's serial configuration flash.
//
// As on a real serial flash, erasing sets a whole sector to 0xFF and
// programming can only clear bits. A request of the wrong size gets no reply;
// a sound request the model cannot carry out is answered with return code 0.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/bytes.h"
#include "handlers.h"

namespace sim {

namespace {

constexpr size_t kRequestSize = 18;
constexpr size_t kSectorSize = 64 * 1024;
constexpr uint16_t kEraseMarker = 0x55AA;
constexpr size_t kMaxReadBlock = 1024;

std::string hex24(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%06x", unsigned(value));
    return text;
}

bool sized(const Controller& c, const char* letters, size_t length)
{
    if (length == kRequestSize)
        return true;
    c.note(std::string(letters) + " rejected: " + std::to_string(length) + " bytes");
    return false;
}

// "ECUREPLY", the letters, address and 16-bit field echoed; then the given
// return code at `code_offset`, anything between left zero.
std::vector<uint8_t> answer(const uint8_t* request, size_t code_offset, uint16_t code)
{
    std::vector<uint8_t> reply = reply_header(request, 10);
    reply.resize(code_offset + 2);
    put_u16(reply.data() + code_offset, code);
    return reply;
}

} // namespace

bool handle_epcs_erase(Controller& c, const uint8_t* request, size_t length,
                       std::vector<uint8_t>& reply)
{
    if (!sized(c, "EPER", length))
        return false;
    const uint32_t address = get_u32(request + 12);
    const uint16_t marker = get_u16(request + 16);
    if (marker != kEraseMarker || address >= c.epcs_flash.size()) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%04x", unsigned(marker));
        c.note("EPER refused: marker " + std::string(text) + " at " + hex24(address));
        reply = answer(request, 18, 0);
        return true;
    }
    // The sector holding the address goes, wherever in it the address points.
    const uint32_t sector = uint32_t(address / kSectorSize * kSectorSize);
    std::fill_n(c.epcs_flash.begin() + sector, kSectorSize, uint8_t(0xFF));
    c.flash_changed(Controller::Flash::epcs, sector, kSectorSize);
    c.note("EPER sector " + hex24(sector));
    reply = answer(request, 18, 1);
    return true;
}

bool handle_epcs_write(Controller& c, const uint8_t* request, size_t length,
                       std::vector<uint8_t>& reply)
{
    if (!sized(c, "EPWD", length))
        return false;
    const uint32_t address = get_u32(request + 12);
    const uint16_t n = get_u16(request + 16);
    if (n == 0 || n > c.staging.size() || uint64_t(address) + n > c.epcs_flash.size()) {
        c.note("EPWD refused: " + std::to_string(n) + " bytes at " + hex24(address));
        reply = answer(request, 20, 0);
        return true;
    }
    // Eight bytes at a time: a whole slice is programmed per request, and the
    // simulator must answer far faster than the tool asks.
    uint8_t* flash = c.epcs_flash.data() + address;
    const uint8_t* staged = c.staging.data();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t bits, programmed;
        std::memcpy(&bits, flash + i, 8);
        std::memcpy(&programmed, staged + i, 8);
        bits &= programmed;
        std::memcpy(flash + i, &bits, 8);
    }
    for (; i < n; ++i)
        flash[i] &= staged[i];
    c.damage(Controller::Flash::epcs, address, n);
    c.flash_changed(Controller::Flash::epcs, address, n);
    c.note("EPWD " + std::to_string(n) + " bytes at " + hex24(address));
    reply = answer(request, 20, 1);
    return true;
}

bool handle_epcs_read(Controller& c, const uint8_t* request, size_t length,
                      std::vector<uint8_t>& reply)
{
    if (!sized(c, "EPRD", length))
        return false;
    const uint32_t address = get_u32(request + 12);
    const uint16_t n = get_u16(request + 16);
    // Bytes 16-19 are not examined by the tool: the length and a return code.
    reply = answer(request, 18, 1);
    if (n == 0 || n > kMaxReadBlock || uint64_t(address) + n > c.epcs_flash.size()) {
        c.note("EPRD refused: " + std::to_string(n) + " bytes at " + hex24(address));
        put_u16(reply.data() + 18, 0);
        return true;
    }
    reply.insert(reply.end(), c.epcs_flash.begin() + address, c.epcs_flash.begin() + address + n);
    c.note("EPRD " + std::to_string(n) + " bytes at " + hex24(address));
    return true;
}

} // namespace sim
