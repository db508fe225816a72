#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

constexpr size_t kMainFlashSize = 0x7E000;
constexpr size_t kStagingSize = 64 * 1024;
constexpr size_t kEpcsSize = 2 * 1024 * 1024;
constexpr size_t kSlaveStagingSize = 32 * 1024;

// A model of the controller's bootloader, independent of transport: one
// request in, at most one reply out, memories inside.
struct Controller {
    enum class Mode { application, bootloader };

    Mode mode = Mode::application;
    std::vector<uint8_t> staging = std::vector<uint8_t>(kStagingSize, 0);
    std::vector<uint8_t> main_flash = std::vector<uint8_t>(kMainFlashSize, 0xFF);
    std::vector<uint8_t> slave_flash = std::vector<uint8_t>(kMainFlashSize, 0xFF);
    // Where the slave link's writes land until a flash request burns a bank.
    std::vector<uint8_t> slave_staging = std::vector<uint8_t>(kSlaveStagingSize, 0xFF);
    std::vector<uint8_t> epcs_flash = std::vector<uint8_t>(kEpcsSize, 0xFF);

    // One line per handled request ("FL bank 3"); empty function: silent.
    std::function<void(const std::string&)> log;

    enum class Flash { main, slave, epcs };
    // Told of every flash range a request changed, before its reply leaves,
    // so that whatever keeps the flash elsewhere is current once it is
    // acknowledged. Handlers report through flash_changed().
    std::function<void(Flash, size_t offset, size_t length)> on_flash_change;

    // Handles one network datagram. Returns true and fills `reply` when the
    // controller answers; false when it stays silent.
    bool handle_datagram(const uint8_t* request, size_t length, std::vector<uint8_t>& reply);
    // Handles one USB output report (byte 0 the report ID). Returns true and
    // fills `reply`, sized by the caller to the input report length, when the
    // controller answers; false when it stays silent.
    bool handle_report(const uint8_t* request, size_t length, std::vector<uint8_t>& reply);

    // Flash addresses whose byte does not hold what is written to it: every
    // burn or write that covers one stores that byte with its bits inverted,
    // in the main flash and the configuration flash alike.
    std::vector<uint32_t> flipped;
    // Applies `flipped` to a range of the main or configuration flash just written.
    void damage(Flash which, size_t offset, size_t length);

    void note(const std::string& line) const;
    void flash_changed(Flash which, size_t offset, size_t length) const;
};

// A network request handler of the model; `length` is the datagram's length.
using DatagramHandler = bool (*)(Controller&, const uint8_t* request, size_t length,
                                 std::vector<uint8_t>& reply);

struct DatagramCommand {
    std::string_view letters; // after "ECUCOMMS"
    bool needs_bootloader;
    DatagramHandler handler;
};

// Starts a reply: "ECUREPLY" followed by the request's bytes 8 .. 8+echo-1.
std::vector<uint8_t> reply_header(const uint8_t* request, size_t echo_length);

} // namespace sim
