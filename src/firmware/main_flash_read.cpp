/*
 * Reads and checks the main flash bank by bank with mem_read, taking each bank's start and size
 * from kFlashBankTable. main_flash_read fills the caller's image in one pass over all banks. It
 * then rereads each bank into scratch and keeps it only once two consecutive reads match.
 * main_flash_verify compares only the banks the load marks, against an image whose boot vector it
 * sets first. It leaves rereading to read_compared and gathers differing ranges in the list.
 */
#include "firmware/main_flash_read.h"

#include <cstring>
#include <memory>
#include <new>

#include "base/console.h"
#include "firmware/hex_load.h"
#include "memory/memory.h"

namespace {

bool read_bank(const FlashBank& bank, uint8_t* out)
{
    return mem_read(bank.start, out, int32_t(bank.size));
}

} // namespace

bool main_flash_read(uint8_t* out)
{
    // This scratch space holds one reread bank, sized to the largest bank. nothrow turns an
    // allocation failure into a logged false instead of an exception.
    std::unique_ptr<uint8_t[]> again(new (std::nothrow) uint8_t[kFlashBankMaxSize]);
    if (!again) {
        console_log("Could not allocate scratch space\n");
        return false;
    }
    ConsoleBatch batch;
    // Every bank read twice; a bank read again after a disagreement is extra.
    console_work(2 * uint64_t(kFlashImageSize));
    console_step("reading");
    for (int n = 0; n < kFlashBankCount; ++n) {
        const FlashBank& bank = kFlashBankTable[size_t(n)];
        // bank.start is both the flash address and the offset into out, so out must span
        // kFlashImageSize bytes.
        if (!read_bank(bank, out + bank.start))
            return false;
        console_log("Read bank %d at %05x length %x\n", n, unsigned(bank.start),
                    unsigned(bank.size));
    }
    console_step("confirming");
    for (int n = 0; n < kFlashBankCount; ++n) {
        const FlashBank& bank = kFlashBankTable[size_t(n)];
        uint8_t* kept = out + bank.start;
        // The kept copy is replaced by each differing read, so the loop ends when two reads in a
        // row agree, not only when one matches the first pass. This loop makes at most kMaxRereads
        // + 1 reads of a bank.
        for (int rereads = 0;; ++rereads) {
            if (!read_bank(bank, again.get()))
                return false;
            if (std::memcmp(again.get(), kept, bank.size) == 0)
                break;
            if (rereads == kMaxRereads) {
                console_log("Bank %d does not read the same twice\n", n);
                return false;
            }
            console_log("Bank %d read differently, reading it again\n", n);
            std::memcpy(kept, again.get(), bank.size);
        }
        console_log("Confirmed bank %d at %05x length %x\n", n, unsigned(bank.start),
                    unsigned(bank.size));
    }
    return true;
}

Verdict main_flash_verify(FlashLoad& load, DifferenceList& list)
{
    // There are two bank-sized halves: the first receives the settled read and the second is
    // read_compared's scratch for rereads.
    std::unique_ptr<uint8_t[]> flash(new (std::nothrow) uint8_t[2 * kFlashBankMaxSize]);
    if (!flash) {
        console_log("Could not allocate scratch space\n");
        return Verdict::unknown;
    }
    uint8_t* image = load.flash_image.get();
    // This changes the loaded image itself, so the comparison and the caller both see the set boot
    // vector.
    boot_vector_set(image);
    ConsoleBatch batch;
    uint64_t total = 0;
    for (int n = 0; n < kFlashBankCount; ++n)
        total += load.bank_marks[size_t(n)] ? kFlashBankTable[size_t(n)].size : 0;
    console_work(total);
    console_step("comparing");
    Verdict verdict = Verdict::identical;
    for (int n = 0; n < kFlashBankCount; ++n) {
        if (!load.bank_marks[size_t(n)])
            continue;
        const FlashBank& bank = kFlashBankTable[size_t(n)];
        const uint8_t* expected = image + bank.start;
        const BlockRead read =
            read_compared([&bank](uint8_t* into) { return read_bank(bank, into); }, expected,
                          flash.get(), flash.get() + kFlashBankMaxSize, bank.size);
        if (read == BlockRead::unsettled)
            console_log("Bank %d does not read the same twice\n", n);
        if (read != BlockRead::done) {
            console_log("Bank %d at %05x length %x: not read\n", n, unsigned(bank.start),
                        unsigned(bank.size));
            // The first bank that cannot be read or settled ends the comparison, and unknown is
            // joined with the verdict so far.
            return verdict_join(verdict, Verdict::unknown);
        }
        if (std::memcmp(flash.get(), expected, bank.size) == 0) {
            console_log("Bank %d at %05x length %x: identical\n", n, unsigned(bank.start),
                        unsigned(bank.size));
            continue;
        }
        console_log("Bank %d at %05x length %x: differs\n", n, unsigned(bank.start),
                    unsigned(bank.size));
        list_differences(bank.start, expected, flash.get(), bank.size, list);
        // A differing bank does not stop the loop, so the list gathers ranges from every marked
        // bank.
        verdict = Verdict::differs;
    }
    return verdict;
}
