#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/console.h"
#include "base/file_open.h"
#include "base/large_buffer.h"
#include "fpga/bit_reverse.h"
#include "fpga/epcs.h"
#include "fpga/fpga_commands.h"
#include "link/bootloader.h"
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

bool write_slices(const uint8_t* buffer, int32_t image_size)
{
    ConsoleBatch batch; // a slice's lines go out with later ones
    // The slices' bytes, the last one whole.
    console_work(uint64_t((image_size + kEpcsSliceSize - 1) / kEpcsSliceSize) * kEpcsSliceSize);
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
            if (!epcs_erase(uint32_t(address))) {
                console_log("Erase failure in FPGA flash\n");
                return false;
            }
            erased_sector = address / kEpcsSectorSize;
        }
        console_step("writing at %06x", unsigned(address));
        console_detail("Writing to EPCS device at address %06x length %d\n", unsigned(address),
                    kEpcsSliceSize);
        if (!epcs_write(uint32_t(address), uint16_t(kEpcsSliceSize))) {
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
        const int error = errno; // perror may change it
        std::perror("Error opening file!");
        console_file_hint(path, error);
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
    // Only a whole, fitting image reaches the controller.
    if (!bootloader_start_reported())
        return CommandResult::failed;

    bit_reverse_bytes(buffer.get(), size_t(image_size));
    print_head(buffer.get());

    if (!write_slices(buffer.get(), image_size))
        return CommandResult::failed;
    console_summary("%d bytes written into the configuration flash", int(image_size));
    console_log("Exiting\n");
    return CommandResult::ok;
}
