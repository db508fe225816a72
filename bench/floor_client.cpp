/*
 * A minimal protocol client for the floor. It opens a UDP socket to port 16161 at the target,
 * sends the bootloader start, then sends the command's request sequence, each request only after
 * the previous one is answered by `exchange`. A single `Link` carries the socket, the peer and one
 * request and reply buffer that every request reuses. Payload bytes past the header fields are
 * whatever the buffer last held. `command_exchanges` counts from the same constants, so changing a
 * loop in `run_floor` means changing that count and `counted_exchanges` along with it.
 */
#include "floor_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "base/bytes.h"

namespace bench {

namespace {

constexpr uint32_t kEpcsSize = 2 * 1024 * 1024;
constexpr uint32_t kSlice = 32 * 1024;
constexpr uint32_t kSector = 64 * 1024;
constexpr uint32_t kChunk = 1024;
constexpr uint32_t kMainFlashSize = 0x7E000;

// The main flash's banks: 8 of 4 KiB, 14 of 32 KiB, 6 of 4 KiB.
constexpr int kBanks = 28;
// Bank 8 starts at 0x8000, bank 21 at 0x70000 and bank 22 at 0x78000. Bank 27 starts at 0x7D000
// and ends at 0x7E000, which is kMainFlashSize.
uint32_t bank_start(int n)
{
    return n < 8 ? uint32_t(n) * 0x1000 : n < 22 ? 0x8000 + uint32_t(n - 8) * 0x8000
                                                 : 0x78000 + uint32_t(n - 22) * 0x1000;
}
uint32_t bank_size(int n) { return n < 8 || n >= 22 ? 0x1000 : 0x8000; }

// The request buffer fits the 20-byte write header plus one 1 KiB chunk.
struct Link {
    int socket = -1;
    sockaddr_in peer{};
    uint8_t request[32 + kChunk] = {};
    uint8_t reply[4096] = {};
};

// One request, one reply; a silent controller ends the run.
void exchange(Link& link, size_t length)
{
    sendto(link.socket, link.request, length, 0, reinterpret_cast<const sockaddr*>(&link.peer),
           sizeof link.peer);
    // With the 2-second SO_RCVTIMEO set in `run_floor`, a timeout makes recv return -1. `_exit`
    // then ends the process without returning to the caller.
    if (recv(link.socket, link.reply, sizeof link.reply, 0) <= 0) {
        std::fprintf(stderr, "floor: no reply\n");
        _exit(1);
    }
}

// The request checksum: CRC-32 of the datagram without bytes 9-12, the
// field at 10-13 zeroed.
void seal(uint8_t* request, size_t length)
{
    // The field is zeroed first because its last byte, 13, lies inside the checksummed range.
    put_u32(request + 10, 0);
    uLong crc = crc32(0, request, 9);
    crc = crc32(crc, request + 13, uInt(length - 13));
    put_u32(request + 10, uint32_t(crc));
}

void mem_write(Link& link, uint32_t length)
{
    // The number of requests is length / 1 KiB rounded up; a 32 KiB bank takes 32. Each request is
    // sealed, because its payload bytes are covered by the checksum.
    for (uint32_t address = 0; address < length; address += kChunk) {
        std::memcpy(link.request, "ECUCOMMSMW", 10);
        put_u32(link.request + 14, address);
        put_u16(link.request + 18, uint16_t(kChunk));
        seal(link.request, 20 + kChunk);
        exchange(link, 20 + kChunk);
    }
}

void mem_read(Link& link, uint32_t start, uint32_t length)
{
    // Read requests are 16 bytes and unsealed: the address occupies bytes 10-13, where the write
    // requests carry their checksum.
    for (uint32_t address = start; address < start + length; address += kChunk) {
        std::memcpy(link.request, "ECUCOMMSMR", 10);
        put_u32(link.request + 10, address);
        put_u16(link.request + 14, uint16_t(kChunk));
        exchange(link, 16);
    }
}

void flash_burn(Link& link, uint8_t bank)
{
    std::memcpy(link.request, "ECUCOMMSFL", 10);
    link.request[14] = bank;
    // The bank number is followed by its bitwise complement.
    link.request[15] = uint8_t(~bank);
    seal(link.request, 16);
    exchange(link, 16);
}

// EPCS requests are 18 bytes with no checksum: 8 letters, the 4-letter operation, an address and a
// 16-bit field.
void epcs_request(Link& link, const char* letters, uint32_t address, uint16_t field)
{
    std::memcpy(link.request, "ECUCOMMS", 8);
    std::memcpy(link.request + 8, letters, 4);
    put_u32(link.request + 12, address);
    put_u16(link.request + 16, field);
    exchange(link, 18);
}

} // namespace

const char* command_name(Command command)
{
    switch (command) {
    case Command::armupgrade:
        return "armupgrade";
    case Command::fpgaflash:
        return "fpgaflash";
    case Command::epcsdump:
        return "epcsdump";
    case Command::armdump:
        return "armdump";
    case Command::verify:
        return "verify";
    }
    return "?";
}

// Finds the command by comparing the name against each `command_name`; an unknown name leaves
// `command` untouched and returns false.
bool parse_command(const std::string& name, Command& command)
{
    for (Command c : {Command::armupgrade, Command::fpgaflash, Command::epcsdump, Command::armdump,
                      Command::verify})
        if (name == command_name(c)) {
            command = c;
            return true;
        }
    return false;
}

long command_exchanges(Command command)
{
    // Worked totals: armupgrade 1 + 8×9 + 14×65 + 6×9 = 1037, fpgaflash 1 + 2048 + 32 + 64 + 2048
    // = 4193, epcsdump 1 + 4096 = 4097, armdump 1 + 2×504 = 1009, verify 1 + 504 = 505.
    long count = 1; // the bootloader start
    switch (command) {
    case Command::armupgrade:
        for (int n = 0; n < kBanks; ++n)
            count += 2 * long(bank_size(n) / kChunk) + 1;
        break;
    case Command::fpgaflash:
        // Its staging writes, erases and writes, then the read-back.
        count += long(kEpcsSize / kChunk) + long(kEpcsSize / kSector) + long(kEpcsSize / kSlice) +
                 long(kEpcsSize / kChunk);
        break;
    case Command::epcsdump:
        count += 2 * long(kEpcsSize / kChunk);
        break;
    case Command::armdump:
        count += 2 * long(kMainFlashSize / kChunk);
        break;
    case Command::verify:
        count += long(kMainFlashSize / kChunk);
        break;
    }
    return count;
}

int run_floor(Command command, const char* target)
{
    Link link;
    link.socket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    link.peer.sin_family = AF_INET;
    link.peer.sin_port = htons(16161);
    link.peer.sin_addr.s_addr = inet_addr(target);
    const timeval limit{2, 0};
    setsockopt(link.socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    // 25 bytes: the string without its terminating NUL.
    std::memcpy(link.request, "ECUCOMMSU!STARTBOOTLOADER", 25);
    exchange(link, 25);
    switch (command) {
    case Command::armupgrade:
        // Banks go from last to first: each is staged, burned, then read back.
        for (int n = kBanks - 1; n >= 0; --n) {
            mem_write(link, bank_size(n));
            flash_burn(link, uint8_t(n));
            mem_read(link, bank_start(n), bank_size(n));
        }
        break;
    case Command::fpgaflash:
        for (uint32_t address = 0; address < kEpcsSize; address += kSlice) {
            mem_write(link, kSlice);
            // An erase goes out once per 64 KiB sector, that is before every second 32 KiB slice's
            // write.
            if (address % kSector == 0)
                epcs_request(link, "EPER", address, 0x55AA);
            epcs_request(link, "EPWD", address, uint16_t(kSlice));
        }
        // What was written is read back once.
        for (uint32_t address = 0; address < kEpcsSize; address += kChunk)
            epcs_request(link, "EPRD", address, uint16_t(kChunk));
        break;
    case Command::epcsdump:
        // The tool reads the whole flash twice: a read reply carries no checksum.
        for (int pass = 0; pass < 2; ++pass)
            for (uint32_t address = 0; address < kEpcsSize; address += kChunk)
                epcs_request(link, "EPRD", address, uint16_t(kChunk));
        break;
    case Command::armdump:
        // Read twice, as the tool confirms every bank.
        for (int pass = 0; pass < 2; ++pass)
            mem_read(link, 0, kMainFlashSize);
        break;
    case Command::verify:
        // A flash that holds the file: every bank read once.
        mem_read(link, 0, kMainFlashSize);
        break;
    }
    // Always 0: a missing reply ends the process inside `exchange` instead.
    return 0;
}

} // namespace bench
