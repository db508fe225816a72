#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/console.h"
#include "base/file_open.h"
#include "base/flash_compare.h"
#include "base/large_buffer.h"
#include "fpga/bit_reverse.h"
#include "fpga/epcs.h"
#include "fpga/epcs_read_range.h"
#include "fpga/fpga_commands.h"
#include "link/link_state.h"
#include "memory/bootloader_link.h"
#include "memory/memory.h"

namespace {

void print_head(const uint8_t* bytes)
{
    ConsoleBatch batch; // four lines in 69 pieces: one write, not 69
    for (int i = 0; i < 64; ++i) {
        if (i != 0 && i % 16 == 0)
            console_log("\n");
        console_log("%02X ", bytes[i]);
    }
    console_log("\n");
}

// Reads the whole image into `buffer`; one byte more than the flash holds
// is asked for so that an oversized image shows. -1 after its failure line.
int32_t read_image(std::FILE* file, uint8_t* buffer)
{
    int32_t total = 0;
    for (;;) {
        size_t got = std::fread(buffer + total, 1, size_t(kEpcsSize - total + 1), file);
        if (got == 0) {
            console_log("Last ret %d\n", int(got));
            break;
        }
        console_detail("Read %d bytes\n", int(got));
        total += int32_t(got);
    }
    if (std::ferror(file)) {
        console_log("Error reading file\n");
        return -1;
    }
    console_log("Read %d bytes total out of %d\n", total, kEpcsSize);
    if (!std::feof(file)) {
        console_log("Did not reach EOF, unaligned read\n");
        // A regular file tells its whole size; anything else only that it is larger.
        if (const int64_t size = file_size(file); size >= 0)
            console_log("FPGA image is %lld bytes, more than the flash's %d\n", (long long)size,
                        kEpcsSize);
        else
            console_log("FPGA image is more than the flash's %d bytes\n", kEpcsSize);
        return -1;
    }
    return total;
}

bool is_hex_digit(uint8_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool is_trailing_blank(uint8_t c) { return c == '\r' || c == ' ' || c == '\t'; }

// Intel HEX text: every line a ':' record of hexadecimal digits (blank lines
// aside), at least one of them.
bool is_hex_text(const uint8_t* bytes, int32_t size)
{
    int records = 0;
    for (int32_t at = 0; at < size;) {
        int32_t end = at;
        while (end < size && bytes[end] != '\n')
            ++end;
        int32_t last = end;
        while (last > at && is_trailing_blank(bytes[last - 1]))
            --last;
        if (last > at) {
            if (bytes[at] != ':' || last - at < 11)
                return false;
            for (int32_t i = at + 1; i < last; ++i)
                if (!is_hex_digit(bytes[i]))
                    return false;
            ++records;
        }
        at = end + 1;
    }
    return records > 0;
}

// Files for the other commands, plainly recognised; nothing else about an
// image is guessed.
bool refuse_other_kind(const uint8_t* bytes, int32_t size)
{
    // A package's header: its magic and version.
    if (size >= 8 && std::memcmp(bytes, "ZRPW0001", 8) == 0) {
        console_log("This is a firmware package, not an FPGA image: packages go with 'zevirez "
                    "upgrade'\n");
        return true;
    }
    if (is_hex_text(bytes, size)) {
        console_log("This is Intel HEX text, not an FPGA image: main processor firmware goes "
                    "with 'zevirez armupgrade'\n");
        return true;
    }
    return false;
}

// Workshops that measured they cannot spare the read-back's time may leave
// it out; it is done unless asked not to be.
bool readback_wanted()
{
    const char* value = std::getenv("ZEVIREZ_FPGA_NO_READBACK");
    return value == nullptr || *value == '\0' || std::string_view(value) == "0";
}

// The written extent read back and compared with what was sent (`buffer`,
// in the flash's bit order, zero fill included).
bool read_back(uint8_t* buffer, int32_t image_size)
{
    const int32_t extent = (image_size + kEpcsSliceSize - 1) / kEpcsSliceSize * kEpcsSliceSize;
    LargeBuffer flash = large_buffer(size_t(extent));
    if (!flash) {
        console_log("Could not allocate scratch space\n");
        return false;
    }
    // Compared in the image files' bit order, as epcsdump shows the flash.
    bit_reverse_bytes(buffer, size_t(extent));
    console_step("reading back");
    if (!epcs_read_against(0, extent, buffer, flash.get())) {
        console_log("Unable to read FPGA flash back\n");
        return false;
    }
    for (int32_t i = 0; i < extent; ++i) {
        if (buffer[i] == flash.get()[i])
            continue;
        int32_t differing = 0;
        for (int32_t j = i; j < extent; ++j)
            differing += buffer[j] != flash.get()[j];
        console_log("FPGA flash verify BAD first at address %06x, %d bytes differ\n", unsigned(i),
                    int(differing));
        return false;
    }
    console_log("FPGA flash verified OK\n");
    return true;
}

bool write_slices(const uint8_t* buffer, int32_t image_size)
{
    ConsoleBatch batch; // a slice's lines go out with later ones
    int32_t erased_sector = -1;
    for (int32_t address = 0; address < image_size; address += kEpcsSliceSize) {
        console_step("writing at %06x", unsigned(address));
        // The last slice goes out whole: the zero fill behind the image pads it.
        if (!mem_write(0, buffer + address, kEpcsSliceSize)) {
            console_log("Failed to copy data to slave\n");
            return false;
        }
        if (address / kEpcsSectorSize != erased_sector) {
            console_step("erasing sector at %06x", unsigned(address));
            console_detail("Erasing EPCS sector at address %06x\n", unsigned(address));
            if (!bootloader_link().epcs_erase(uint32_t(address))) {
                console_log("Erase failure in FPGA flash\n");
                return false;
            }
            erased_sector = address / kEpcsSectorSize;
        }
        console_step("writing at %06x", unsigned(address));
        console_detail("Writing to EPCS device at address %06x length %d\n", unsigned(address),
                    kEpcsSliceSize);
        if (!bootloader_link().epcs_write(uint32_t(address), uint16_t(kEpcsSliceSize))) {
            console_log("Write failure in FPGA flash\n");
            return false;
        }
    }
    return true;
}

} // namespace

CommandResult fpgaflash(const char* path)
{
    if (!epcs_link_fits())
        return CommandResult::failed;
    // Room for the probe byte past a full image.
    LargeBuffer buffer = large_buffer(size_t(kEpcsSize) + 16);
    if (!buffer) {
        console_log("Could not allocate scratch space\n");
        return CommandResult::failed;
    }

    UniqueFile file(file_open(path, "rb"));
    if (!file) {
        console_open_error(path);
        return CommandResult::file_unreadable;
    }
    int32_t image_size = read_image(file.get(), buffer.get());
    if (image_size < 0)
        return CommandResult::failed;
    if (image_size == 0) {
        console_log("FPGA image is empty\n");
        return CommandResult::failed;
    }
    file.reset();
    if (refuse_other_kind(buffer.get(), image_size))
        return CommandResult::failed;
    // Only a whole, fitting image reaches the controller.
    if (!bootloader_start_reported())
        return CommandResult::failed;

    bit_reverse_bytes(buffer.get(), size_t(image_size));
    print_head(buffer.get());

    // The slices' bytes, the last one whole, and as many again read back.
    const bool read_back_too = readback_wanted();
    // A quick resend's late copy of a staging write can spoil a later slice,
    // which only the read-back shows.
    if (!read_back_too)
        link_use_fixed_waits();
    const uint64_t extent = uint64_t(image_size + kEpcsSliceSize - 1) / kEpcsSliceSize * kEpcsSliceSize;
    console_work(read_back_too ? 2 * extent : extent);
    if (!write_slices(buffer.get(), image_size))
        return CommandResult::failed;
    if (read_back_too && !read_back(buffer.get(), image_size))
        return CommandResult::failed;
    console_summary(read_back_too ? "%d bytes written into the configuration flash and verified"
                                  : "%d bytes written into the configuration flash",
                    int(image_size));
    console_log("Exiting\n");
    return CommandResult::ok;
}

CommandResult verify_rpd(const char* path)
{
    if (!epcs_link_fits())
        return verdict_finish(Verdict::unknown, {});
    LargeBuffer image = large_buffer(size_t(kEpcsSize) + 16);
    if (!image) {
        console_log("Could not allocate scratch space\n");
        return verdict_finish(Verdict::unknown, {});
    }
    UniqueFile file(file_open(path, "rb"));
    if (!file) {
        console_open_error(path);
        return verdict_finish(Verdict::unknown, {});
    }
    const int32_t image_size = read_image(file.get(), image.get());
    file.reset();
    if (image_size == 0)
        console_log("FPGA image is empty\n");
    if (image_size <= 0 || refuse_other_kind(image.get(), image_size) ||
        !bootloader_start_reported())
        return verdict_finish(Verdict::unknown, {});

    // The image's blocks, the last one with the zero fill fpgaflash writes behind it.
    const int32_t extent = (image_size + kEpcsBlockSize - 1) / kEpcsBlockSize * kEpcsBlockSize;
    LargeBuffer flash = large_buffer(size_t(extent));
    if (!flash) {
        console_log("Could not allocate scratch space\n");
        return verdict_finish(Verdict::unknown, {});
    }
    console_work(uint64_t(extent));
    console_step("comparing");
    if (!epcs_read_against(0, extent, image.get(), flash.get())) {
        console_log("Configuration flash not read\n");
        return verdict_finish(Verdict::unknown, {});
    }
    Verdict verdict = Verdict::identical;
    DifferenceList list;
    for (int32_t region = 0; region < extent; region += kEpcsSectorSize) {
        const int32_t length = std::min(kEpcsSectorSize, extent - region);
        const uint8_t* expected = image.get() + region;
        const uint8_t* got = flash.get() + region;
        const bool same = std::memcmp(expected, got, size_t(length)) == 0;
        console_log("Region at %06x length %x: %s\n", unsigned(region), unsigned(length),
                    same ? "identical" : "differs");
        if (!same) {
            list_differences(uint32_t(region), expected, got, size_t(length), list);
            verdict = Verdict::differs;
        }
    }
    return verdict_finish(verdict, list);
}
