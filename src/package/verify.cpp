/*
 * Runs the verify command, choosing by file extension between an Intel HEX file, an FPGA image and
 * a package. For a package, every section is unpacked and each 'micr' section is loaded as a flash
 * image before the bootloader is started. Each 'slav' section keeps its place as a null entry, so
 * section numbers count only micr and slav sections. The micr images are then compared with the
 * main flash one after another. Their verdicts are joined, and verdict_finish reports the result.
 */
#include <memory>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/file_name.h"
#include "base/flash_compare.h"
#include "firmware/firmware_commands.h"
#include "firmware/hex_load.h"
#include "firmware/main_flash_read.h"
#include "fpga/fpga_commands.h"
#include "memory/bootloader_link.h"
#include "package/package_commands.h"
#include "package/package_read.h"
#include "package/section_walk.h"

namespace {

// Each micr section compared as its Intel HEX would be; the slave
// processor's flash has no read command.
CommandResult verify_package(const char* path)
{
    uint64_t size = 0;
    const auto package = package_read(path, size);
    if (!package)
        return verdict_finish(Verdict::unknown, {});
    // Every section unpacked and loaded before the controller is touched;
    // null stands for a slave processor section.
    std::vector<std::unique_ptr<FlashLoad>> sections;
    int main_sections = 0;
    const bool loaded = apply_sections(
        package.get(), size, [&](const SectionRecord& record, const UnpackedSection& section) {
            const std::string_view tag = record.tag;
            // A slav section gets a placeholder only; its data is not loaded. Other tags get no
            // slot at all.
            if (tag == "slav")
                sections.push_back(nullptr);
            if (tag != "micr")
                return true;
            ++main_sections;
            // The slot is pushed before loading. A failed load returns false, which ends
            // apply_sections, and the command's verdict becomes unknown.
            sections.push_back(std::make_unique<FlashLoad>());
            return hex_load(*sections.back(), nullptr, section.buffer.get(), section.length);
        });
    if (!loaded)
        return verdict_finish(Verdict::unknown, {});
    // A package with no micr section has nothing that can be read back, so the verdict is unknown
    // rather than identical.
    if (main_sections == 0) {
        console_log("Package holds no main processor firmware: nothing to compare\n");
        return verdict_finish(Verdict::unknown, {});
    }
    if (!bootloader_start_reported())
        return verdict_finish(Verdict::unknown, {});
    // verdict_join folds in each section's verdict, starting from identical.
    Verdict verdict = Verdict::identical;
    DifferenceList list;
    for (size_t i = 0; i < sections.size(); ++i) {
        // i + 1 can differ from the section's position in the package, because skipped tags take
        // no slot.
        if (!sections[i]) {
            console_log("Section %d: slave processor firmware, which cannot be read: not "
                        "compared\n",
                        int(i + 1));
            continue;
        }
        console_log("Section %d: main processor firmware\n", int(i + 1));
        const Verdict section = main_flash_verify(*sections[i], list);
        verdict = verdict_join(verdict, section);
        if (section == Verdict::unknown)
            break; // the controller stopped answering
    }
    return verdict_finish(verdict, list);
}

} // namespace

CommandResult verify(const char* path)
{
    // Only these three extensions are accepted. Any other name is reported as unknown without
    // reading the file.
    if (has_extension(path, ".hex"))
        return verify_hex(path);
    if (has_extension(path, ".rpd"))
        return verify_rpd(path);
    if (has_extension(path, ".zrp"))
        return verify_package(path);
    console_log("Cannot verify '%s': name an Intel HEX file (.hex), an FPGA image (.rpd) or a "
                "package (.zrp)\n",
                path);
    return verdict_finish(Verdict::unknown, {});
}
