/*
 * Routes network datagrams into the bootloader model. The exact start request switches to
 * bootloader mode and gets a fixed reply; any other datagram needs at least 10 bytes beginning
 * with "ECUCOMMS", after which kCommands is searched in order for letters that follow the magic.
 * Commands marked needs_bootloader stay silent in application mode, and handlers build replies
 * with reply_header and report through note, damage and flash_changed.
 */
#include "controller.h"

#include <cstring>

#include "handlers.h"

namespace sim {

namespace {

constexpr std::string_view kStartRequest = "ECUCOMMSU!STARTBOOTLOADER";
constexpr std::string_view kStartReply = "ECUREPLYU!AMBOOTLOADER";

bool handle_reboot(Controller& c, const uint8_t* request, size_t length,
                   std::vector<uint8_t>& reply)
{
    // "ECUCOMMSRB" fills bytes 0 to 9, so "REBOOT" at bytes 10 to 15 needs at least 16 bytes.
    if (length < 16 || std::memcmp(request + 10, "REBOOT", 6) != 0)
        return false;
    c.mode = Controller::Mode::application;
    c.note("RB reboot to application");
    // Echoes "RBREBOOT", giving a 16-byte reply.
    reply = reply_header(request, 8);
    return true;
}

// The first entry whose letters follow the magic wins; no entry's letters begin another's, so the
// order does not change which handler runs.
const DatagramCommand kCommands[] = {
    {"RB", false, handle_reboot},
    {"MW", true, handle_mem_write},
    {"MR", true, handle_mem_read},
    {"FL", true, handle_flash_burn},
    {"EPER", true, handle_epcs_erase},
    {"EPWD", true, handle_epcs_write},
    {"EPRD", true, handle_epcs_read},
};

} // namespace

std::vector<uint8_t> reply_header(const uint8_t* request, size_t echo_length)
{
    std::vector<uint8_t> reply(8 + echo_length);
    std::memcpy(reply.data(), "ECUREPLY", 8);
    // The request must hold at least 8 + echo_length bytes.
    std::memcpy(reply.data() + 8, request + 8, echo_length);
    return reply;
}

void Controller::note(const std::string& line) const
{
    if (log)
        log(line);
}

void Controller::damage(Flash which, size_t offset, size_t length)
{
    std::vector<uint8_t>& flash = which == Flash::main ? main_flash : epcs_flash;
    for (uint32_t address : flipped)
        if (address >= offset && address - offset < length)
            flash[address] = uint8_t(~flash[address]);
}

void Controller::flash_changed(Flash which, size_t offset, size_t length) const
{
    if (on_flash_change)
        on_flash_change(which, offset, length);
}

bool Controller::handle_datagram(const uint8_t* request, size_t length,
                                 std::vector<uint8_t>& reply)
{
    // Matched by exact length and content before the magic test: it starts with "ECUCOMMS" but its
    // letters match no command.
    if (length == kStartRequest.size() &&
        std::memcmp(request, kStartRequest.data(), kStartRequest.size()) == 0) {
        mode = Mode::bootloader;
        note("bootloader start confirmed");
        reply.assign(kStartReply.begin(), kStartReply.end());
        return true;
    }
    if (length < 10 || std::memcmp(request, "ECUCOMMS", 8) != 0) {
        note("ignored a datagram of " + std::to_string(length) + " bytes without the magic");
        return false;
    }
    for (const DatagramCommand& command : kCommands) {
        const size_t end = 8 + command.letters.size();
        if (length < end || std::memcmp(request + 8, command.letters.data(), command.letters.size()) != 0)
            continue;
        // A wrong mode means no reply at all, not an error reply.
        if (command.needs_bootloader && mode != Mode::bootloader) {
            note(std::string(command.letters) + " ignored: not in the bootloader");
            return false;
        }
        return command.handler(*this, request, length, reply);
    }
    note("ignored an unknown request");
    return false;
}

} // namespace sim
