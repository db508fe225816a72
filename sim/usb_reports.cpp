// The controller's answers to USB output reports: bootloader start, reboot,
// the memory commands and the slave link. Byte 0 of every report is the
// report ID; replies echo request bytes from byte 1 on.
#include <cstdio>
#include <cstring>

#include "base/bytes.h"
#include "controller.h"
#include "flash_banks.h"

namespace sim {

namespace {

// Compared from byte 1 for the text's length only, so anything after it in the report is ignored.
constexpr std::string_view kStartRequest = "U!STARTBOOTLOADER";
constexpr uint8_t kOk = 1;
constexpr uint8_t kRefused = 0;
// The slave link reports its own status letters in byte 9, apart from the kOk and kRefused bytes
// of the other commands.
constexpr uint8_t kSlaveAccepted = 'E';
constexpr uint8_t kSlaveReady = '*';
constexpr uint8_t kSlaveRefused = '?';

// Formats as 0x and eight hex digits, for example 0x00001000: ten characters and a NUL fit the
// buffer.
std::string hex32(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", unsigned(value));
    return text;
}

// Writes within the reply only: a short input report simply loses the rest.
void put(std::vector<uint8_t>& reply, size_t offset, uint8_t value)
{
    if (offset < reply.size())
        reply[offset] = value;
}

// Request bytes 1 .. 8 into the same reply bytes.
void echo(const uint8_t* request, size_t length, std::vector<uint8_t>& reply)
{
    // Stops at the request's end, so a short request leaves the later reply bytes as the caller
    // filled them.
    for (size_t i = 1; i <= 8 && i < length; ++i)
        put(reply, i, request[i]);
}

// MW: address 3-6, length 7, data from 8; status 8.
bool memory_write(Controller& c, const uint8_t* request, size_t length, std::vector<uint8_t>& reply)
{
    const uint32_t address = get_u32(request + 3);
    const size_t n = request[7];
    echo(request, length, reply);
    // Refuses an empty write, data running past the request's end, and a range past staging; the
    // 64-bit sum stops an address near 0xFFFFFFFF from wrapping. For example, 57 bytes in a
    // 65-byte report give 8 + 57 = 65, which is accepted.
    if (n == 0 || 8 + n > length || uint64_t(address) + n > c.staging.size()) {
        c.note("MW refused: " + std::to_string(n) + " bytes at " + hex32(address));
        put(reply, 8, kRefused);
        return true;
    }
    std::memcpy(c.staging.data() + address, request + 8, n);
    c.note("MW " + std::to_string(n) + " bytes at " + hex32(address));
    put(reply, 8, kOk);
    return true;
}

// MR: address 3-6, length 7; status 8, data from 9.
bool memory_read(Controller& c, const uint8_t* request, size_t length, std::vector<uint8_t>& reply)
{
    const uint32_t address = get_u32(request + 3);
    const size_t n = request[7];
    echo(request, length, reply);
    // The limit is the reply's size, not the request's: with a 65-byte reply, data from byte 9
    // allows at most 56 bytes.
    if (n == 0 || 9 + n > reply.size() || uint64_t(address) + n > c.main_flash.size()) {
        c.note("MR refused: " + std::to_string(n) + " bytes at " + hex32(address));
        put(reply, 8, kRefused);
        return true;
    }
    std::memcpy(reply.data() + 9, c.main_flash.data() + address, n);
    c.note("MR " + std::to_string(n) + " bytes at " + hex32(address));
    put(reply, 8, kOk);
    return true;
}

// FL: bank 7, complement 8; status 9. Bytes 3-6 are whatever came before.
bool flash_burn(Controller& c, const uint8_t* request, size_t length, std::vector<uint8_t>& reply)
{
    const uint8_t bank = request[7];
    echo(request, length, reply);
    // Byte 8 must be the bank's bitwise complement: for example, bank 2 needs 0xFD.
    if (bank >= kBanks.size() || request[8] != uint8_t(~bank)) {
        c.note("FL refused: bank " + std::to_string(bank) + " complement " + std::to_string(request[8]));
        put(reply, 9, kRefused);
        return true;
    }
    const Bank& b = kBanks[bank];
    // Copies b.size bytes from the start of staging, not from the addresses where MW wrote, then
    // reports that main-flash range to damage and flash_changed, in that order.
    std::memcpy(c.main_flash.data() + b.start, c.staging.data(), b.size);
    c.damage(Controller::Flash::main, b.start, b.size);
    c.flash_changed(Controller::Flash::main, b.start, b.size);
    c.note("FL bank " + std::to_string(bank));
    put(reply, 9, kOk);
    return true;
}

// SLS, SLW (length 4, address 5-8, data from 9), SLQ, SLF (bank 4,
// complement 5); status 9.
bool slave_link(Controller& c, const uint8_t* request, size_t length, std::vector<uint8_t>& reply)
{
    echo(request, length, reply);
    // Byte 3 is the letter after "SL"; the status starts as refused, so failures and unknown
    // letters all answer '?'.
    const char letter = char(request[3]);
    uint8_t status = kSlaveRefused;
    if (letter == 'S' || letter == 'Q') {
        status = kSlaveReady;
        c.note(letter == 'S' ? "SLS slave link ready" : "SLQ chunk confirmed");
    } else if (letter == 'W') {
        const size_t n = request[4];
        const uint32_t address = get_u32(request + 5);
        // SLW takes 1 to 32 bytes, all of which must lie within the request and within slave
        // staging.
        if (n == 0 || n > 32 || 9 + n > length || uint64_t(address) + n > c.slave_staging.size()) {
            c.note("SLW refused: " + std::to_string(n) + " bytes at " + hex32(address));
        } else {
            std::memcpy(c.slave_staging.data() + address, request + 9, n);
            c.note("SLW " + std::to_string(n) + " bytes at " + hex32(address));
            status = kSlaveAccepted;
        }
    } else if (letter == 'F') {
        const uint8_t bank = request[4];
        if (bank >= kBanks.size() || request[5] != uint8_t(~bank)) {
            c.note("SLF refused: bank " + std::to_string(bank));
        } else {
            const Bank& b = kBanks[bank];
            // Like FL, copies from the start of slave staging, but calls only flash_changed, not
            // damage.
            std::memcpy(c.slave_flash.data() + b.start, c.slave_staging.data(), b.size);
            c.flash_changed(Controller::Flash::slave, b.start, b.size);
            c.note("SLF bank " + std::to_string(bank));
            status = kSlaveAccepted;
        }
    } else {
        c.note("SL" + std::string(1, letter) + " unknown");
    }
    put(reply, 9, status);
    return true;
}

} // namespace

bool Controller::handle_report(const uint8_t* request, size_t length, std::vector<uint8_t>& reply)
{
    // Checked before the length test below, so any mode accepts it once the report is 18 bytes or
    // longer. It returns false, so the caller gets no model reply.
    if (length >= 1 + kStartRequest.size() &&
        std::memcmp(request + 1, kStartRequest.data(), kStartRequest.size()) == 0) {
        mode = Mode::bootloader;
        note("bootloader start requested");
        return false; // the tool reads no reply to it
    }
    // The widest header read below (SLW: bytes 1-8); shorter reports carry no command.
    if (length < 9) {
        note("ignored a report of " + std::to_string(length) + " bytes");
        return false;
    }
    // RB works in either mode; its reply is bytes 1 to 8 echoed back.
    if (has_text(request + 1, "RB")) {
        mode = Mode::application;
        note("RB reboot to application");
        echo(request, length, reply);
        return true;
    }
    if (mode != Mode::bootloader) {
        note("report ignored: not in the bootloader");
        return false;
    }
    // The length check above guarantees the two bytes each has_text compares and every header byte
    // that the handlers read.
    if (has_text(request + 1, "MW"))
        return memory_write(*this, request, length, reply);
    if (has_text(request + 1, "MR"))
        return memory_read(*this, request, length, reply);
    if (has_text(request + 1, "FL"))
        return flash_burn(*this, request, length, reply);
    if (has_text(request + 1, "SL"))
        return slave_link(*this, request, length, reply);
    note("ignored an unknown report");
    return false;
}

} // namespace sim
