// MW, FL and MR: staging memory, the main flash with its banks, read-back.
//
// A request whose checksum is wrong gets no reply at all, like a datagram
// damaged on the way; a sound request the model cannot carry out (beyond its
// memories) is answered with return code 0.
#include <cstdio>
#include <cstring>

#include "base/bytes.h"
#include "flash_banks.h"
#include "handlers.h"

namespace sim {

namespace {

std::string hex32(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", unsigned(value));
    return text;
}

// Compares the CRC carried at bytes 10-13 with request_checksum over the request; on a mismatch it
// logs both values, and the caller returns false so that no reply is sent.
bool checksum_holds(const Controller& c, const char* letters, const uint8_t* request,
                    size_t length)
{
    const uint32_t expected = request_checksum(request, length);
    const uint32_t carried = get_u32(request + 10);
    if (carried == expected)
        return true;
    c.note(std::string(letters) + " rejected: checksum " + hex32(carried) + " expected " +
           hex32(expected));
    return false;
}

// Resizes the reply to end right after the two-byte code, dropping anything beyond it.
void put_return_code(std::vector<uint8_t>& reply, size_t offset, uint16_t code)
{
    reply.resize(offset + 2);
    put_u16(reply.data() + offset, code);
}

} // namespace

bool handle_mem_write(Controller& c, const uint8_t* request, size_t length,
                      std::vector<uint8_t>& reply)
{
    // Bytes 18-19 give the payload length, and the datagram must be exactly 20 bytes plus that,
    // e.g. 1044 bytes for a 1024-byte write; a request that does not fit gets no reply.
    if (length < 20 || length != 20 + size_t(get_u16(request + 18))) {
        c.note("MW rejected: " + std::to_string(length) + " bytes do not fit the length field");
        return false;
    }
    if (!checksum_holds(c, "MW", request, length))
        return false;
    const uint32_t address = get_u32(request + 14);
    const uint16_t n = get_u16(request + 18);
    // The reply keeps a header built from the request, and its return code goes at bytes 20-21.
    reply = reply_header(request, 12);
    // Widening to 64 bits keeps address + n from wrapping: address 0xFFFFFFFF with n 2 would wrap
    // to 1 in 32 bits and pass the bound.
    if (n == 0 || n > 1024 || uint64_t(address) + n > c.staging.size()) {
        c.note("MW refused: " + std::to_string(n) + " bytes at " + hex32(address));
        put_return_code(reply, 20, 0);
        return true;
    }
    std::memcpy(c.staging.data() + address, request + 20, n);
    c.note("MW " + std::to_string(n) + " bytes at " + hex32(address));
    put_return_code(reply, 20, 1);
    return true;
}

bool handle_flash_burn(Controller& c, const uint8_t* request, size_t length,
                       std::vector<uint8_t>& reply)
{
    if (length != 16) {
        c.note("FL rejected: " + std::to_string(length) + " bytes");
        return false;
    }
    if (!checksum_holds(c, "FL", request, length))
        return false;
    // Byte 14 is the bank and byte 15 must be its complement, e.g. bank 3 with 0xFC.
    const uint8_t bank = request[14];
    // The tool takes any echo as done, so a bank the model cannot burn gets no reply.
    if (bank >= kBanks.size() || request[15] != uint8_t(~bank)) {
        c.note("FL rejected: bank " + std::to_string(bank) + " complement " +
               std::to_string(request[15]));
        return false;
    }
    const Bank& b = kBanks[bank];
    // A burn copies the first b.size bytes of staging over the whole bank, so the bank's image
    // must sit in staging from offset 0.
    std::memcpy(c.main_flash.data() + b.start, c.staging.data(), b.size);
    // damage runs after the copy and before flash_changed, so the change that is reported covers
    // the bank as damage left it.
    c.damage(Controller::Flash::main, b.start, b.size);
    c.flash_changed(Controller::Flash::main, b.start, b.size);
    c.note("FL bank " + std::to_string(bank));
    reply = reply_header(request, 8);
    return true;
}

bool handle_mem_read(Controller& c, const uint8_t* request, size_t length,
                     std::vector<uint8_t>& reply)
{
    if (length != 16) {
        c.note("MR rejected: " + std::to_string(length) + " bytes");
        return false;
    }
    // MR carries no checksum: the address is at bytes 10-13 and the length at 14-15.
    const uint32_t address = get_u32(request + 10);
    const uint16_t n = get_u16(request + 14);
    reply = reply_header(request, 8);
    // Same bound as MW but against the main flash, widened to 64 bits against wraparound.
    if (n == 0 || n > 1024 || uint64_t(address) + n > c.main_flash.size()) {
        c.note("MR refused: " + std::to_string(n) + " bytes at " + hex32(address));
        put_return_code(reply, 16, 0);
        return true;
    }
    c.note("MR " + std::to_string(n) + " bytes at " + hex32(address));
    put_return_code(reply, 16, 1);
    // The payload starts at byte 22, after the code at 16-17 and four zero bytes; e.g. n = 256
    // gives a 278-byte reply.
    reply.resize(22 + n, 0); // bytes 18-21 unused
    std::memcpy(reply.data() + 22, c.main_flash.data() + address, n);
    return true;
}

} // namespace sim
