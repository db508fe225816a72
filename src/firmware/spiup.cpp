/*
 * Programs the slave processor over the bootloader link. It first checks that a slave link exists
 * and sends the start command twice with a pause between. Then, for each marked bank from the
 * highest down, it stages the bank's bytes with slave_write and has the slave burn them with
 * slave_flash. Bank 0 gets its boot vector checksum written into the image just before it is sent.
 * Progress is counted in the bytes each bank actually sends.
 */
#include "firmware/spiup.h"

#include <algorithm>

#include "base/console.h"
#include "base/sleep.h"
#include "firmware/hex_load.h"
#include "memory/bootloader_link.h"

namespace {

constexpr int kStartPauseMs = 500;
constexpr int kBurnPauseMs = 500;
constexpr int kBurnedPauseMs = 2000;

// From the bank's first address to the end of its highest record, in whole
// words and within the bank: a bank whose records start above its first
// address still has every byte of them sent.
int32_t bank_amount(const FlashBank& bank, const BankExtent& extent)
{
    // For example, a bank at 0x4000 whose highest record ends at 0x4105 has a span of 0x105, which
    // rounds up to 0x108 and is capped at the bank's size. A bank whose records all end at or
    // below its start sends nothing.
    const uint32_t span = extent.high > bank.start ? extent.high - bank.start : 0;
    const uint32_t words = (span + 3) / 4 * 4;
    return int32_t(std::min(words, bank.size));
}

// True once the slave accepted the bank's burn.
bool burn_bank(int bank)
{
    if (!bootloader_link().slave_flash(bank)) {
        console_log("Failed at burning flash\n");
        return false;
    }
    console_detail("Received positive response to flash command for page %d\n", bank);
    sleep_ms(kBurnedPauseMs);
    console_log("Flash burned OK\n");
    return true;
}

bool start_slave()
{
    const BootloaderLink& link = bootloader_link();
    // The start command goes out twice with a pause between, and only the second answer decides.
    if (!spiup_link_fits() || !link.slave_start())
        return false;
    sleep_ms(kStartPauseMs);
    return link.slave_start();
}

bool program_banks(FlashLoad& load)
{
    uint8_t* image = load.flash_image.get();
    uint64_t total = 0;
    int banks = 0;
    for (int n = 0; n < kFlashBankCount; ++n)
        if (load.bank_marks[size_t(n)])
            total += uint64_t(bank_amount(kFlashBankTable[size_t(n)], load.bank_extents[size_t(n)]));
    console_work(total);
    // Banks go from the highest number down, so bank 0 is written last.
    for (int n = kFlashBankCount - 1; n >= 0; --n) {
        if (!load.bank_marks[size_t(n)])
            continue;
        const FlashBank& bank = kFlashBankTable[size_t(n)];
        ++banks;
        console_log("Erasing bank %d\n", n);
        console_step("writing slave bank %d", n);
        // This changes the image in place, so the checksum is part of what is staged.
        if (n == 0)
            boot_vector_checksum(image);
        const int32_t amount = bank_amount(bank, load.bank_extents[size_t(n)]);
        // Every bank is staged at address 0; only the bank number passed to burn_bank differs
        // between banks.
        if (!bootloader_link().slave_write(0, image + bank.start, amount)) {
            console_log("Failed at writing to memory\n");
            return false;
        }
        console_detail("Success at writing to memory\n");
        console_step("burning slave bank %d", n);
        sleep_ms(kBurnPauseMs);
        if (!burn_bank(n))
            return false;
    }
    console_summary("slave processor: %d bank%s written (%llu bytes)", banks, banks == 1 ? "" : "s",
                    (unsigned long long)total);
    return true;
}

} // namespace

bool spiup_link_fits()
{
    if (bootloader_link().slave_link)
        return true;
    console_log("Slave processor programming needs a USB target\n");
    return false;
}

bool spiup_program(FlashLoad& load)
{
    if (!start_slave())
        return false;
    return program_banks(load);
}
