#include "firmware/armup.h"

#include <cstring>
#include <new>

#include "base/console.h"
#include "base/flash_compare.h"
#include "firmware/hex_load.h"
#include "memory/memory.h"

namespace {

// Bank 0 holds the boot vectors, which the bootloader rewrites: its first
// 64 bytes may legitimately differ.
uint32_t first_compared_byte(int bank) { return bank == 0 ? 64 : 0; }

bool equals_image(int n, const FlashBank& bank, const uint8_t* image, const uint8_t* read_back)
{
    const uint32_t from = first_compared_byte(n);
    return std::memcmp(image + bank.start + from, read_back + from, bank.size - from) == 0;
}

void report_bad(int n, const FlashBank& bank, const uint8_t* image, const uint8_t* read_back)
{
    // Byte by byte only to describe the difference.
    int differences = 0;
    uint32_t first = 0;
    for (uint32_t i = first_compared_byte(n); i < bank.size; ++i) {
        if (image[bank.start + i] == read_back[i])
            continue;
        if (differences++ == 0)
            first = i;
    }
    console_log("Verified bank %d at address %x length %x\n", n, unsigned(bank.start),
                unsigned(bank.size));
    console_log("Flash verify BAD in bank %d %d times first at address %x expected %x got %x\n",
                n, differences, unsigned(bank.start + first), unsigned(image[bank.start + first]),
                unsigned(read_back[first]));
}

enum class BankCheck { verified, bad, unread };

// A bank that differs is read again until two reads agree before it is judged.
BankCheck check_bank(int n, const FlashBank& bank, const uint8_t* image, uint8_t* read_back)
{
    int reads = 0;
    const auto read = [&](uint8_t* into) {
        console_step("reading back bank %d", n);
        if (reads++ > 0)
            console_work(bank.size); // a second reading is work of its own
        return mem_read(bank.start, into, int32_t(bank.size));
    };
    const auto matches = [&](const uint8_t* got) { return equals_image(n, bank, image, got); };
    switch (read_compared(read, matches, read_back, read_back + kFlashBankMaxSize, bank.size)) {
    case BlockRead::failed:
        console_log("Unable to read controller memory\n");
        return BankCheck::unread;
    case BlockRead::unsettled:
        console_log("Bank %d does not read the same twice\n", n);
        return BankCheck::unread;
    case BlockRead::done:
        break;
    }
    if (!equals_image(n, bank, image, read_back)) {
        report_bad(n, bank, image, read_back);
        return BankCheck::bad;
    }
    console_log("Flash verified OK\n");
    return BankCheck::verified;
}

} // namespace

ArmupResult armup_program(FlashLoad& load)
{
    // One bank at a time: small enough to stay in cache between exchanges.
    // Allocated after the load, it takes the memory the load's reading has
    // just given back rather than pages of its own.
    // The second half takes a rereading.
    std::unique_ptr<uint8_t[]> read_back(new (std::nothrow) uint8_t[2 * kFlashBankMaxSize]);
    if (!read_back) {
        console_log("Could not allocate scratch space\n");
        return ArmupResult::failed;
    }
    uint8_t* image = load.flash_image.get();

    ConsoleBatch batch; // the lines of a bank's many exchanges go out together
    uint64_t total = 0;
    for (int n = 0; n < kFlashBankCount; ++n)
        if (load.bank_marks[size_t(n)])
            total += kFlashBankTable[size_t(n)].size;
    // Written and read back: both are the command's work.
    console_work(2 * total);
    int banks = 0;
    int unverified = 0;
    for (int n = kFlashBankCount - 1; n >= 0; --n) {
        if (!load.bank_marks[size_t(n)])
            continue;
        const FlashBank& bank = kFlashBankTable[size_t(n)];
        ++banks;
        console_log("Erasing bank %d\n", n);
        console_step("writing bank %d", n);
        if (n == 0)
            boot_vector_checksum(image);
        if (!mem_write(0, image + bank.start, int32_t(bank.size))) {
            console_log("Failed at writing to memory\n");
            return ArmupResult::failed;
        }
        console_detail("Success at writing to memory\n");
        console_step("burning bank %d", n);
        if (!flash_burn(uint8_t(n))) {
            console_log("Failed at burning flash\n");
            return ArmupResult::failed;
        }
        switch (check_bank(n, bank, image, read_back.get())) {
        case BankCheck::verified:
            break;
        case BankCheck::unread:
            ++unverified; // the next bank is programmed all the same
            break;
        case BankCheck::bad:
            // Never left behind as a half-working firmware: the run stops
            // here, before any lower bank (and the boot vectors in bank 0)
            // is touched.
            return ArmupResult::verify_bad;
        }
    }
    // A flash nobody checked must not read as verified.
    if (unverified > 0) {
        console_log("Banks not verified: %d\n", unverified);
        return ArmupResult::failed;
    }
    console_summary("main processor: %d bank%s written and verified (%llu bytes)", banks,
                    banks == 1 ? "" : "s", (unsigned long long)total);
    return ArmupResult::programmed;
}
