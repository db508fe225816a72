/*
 * Runs the upgrade command. It reads a package once and loads every 'micr' and 'slav' section into
 * flash images. Only then does it start the bootloader and program the images in package order.
 * use decides what happens to each section. apply programs one loaded section through armup or
 * spiup and prints the line for each outcome. The first failure stops the command, leaving later
 * sections unprogrammed.
 */
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "firmware/armup.h"
#include "firmware/spiup.h"
#include "memory/bootloader_link.h"
#include "package/package_commands.h"
#include "package/package_read.h"
#include "package/section_walk.h"

namespace {

SectionUse use(const SectionRecord& record, int index)
{
    const std::string_view tag = record.tag;
    // A slave section is refused while the sections are still loading, before the bootloader is
    // started here.
    if (tag == "slav" && !bootloader_link().slave_link) {
        console_log("Section %d ('slav') cannot be applied: the slave processor is programmed "
                    "over USB\n",
                    index);
        return SectionUse::refuse;
    }
    // Other tags are skipped without a line. note_nothing_applied reports the case where nothing
    // was applied.
    return tag == "micr" || tag == "slav" ? SectionUse::apply : SectionUse::skip;
}

bool apply(LoadedSection& section)
{
    // Progress comes from the shares load_sections computed, so each section advances the work by
    // its part of the package.
    console_work_part(section.work_before, section.work_share, section.work_whole);
    if (std::string_view(section.tag) == "micr") {
        console_log("Applying main processor firmware package\n");
        const ArmupResult result = armup_program(section.load);
        // verify_bad returns without the return-code line that other failing results get.
        if (result == ArmupResult::verify_bad)
            return false;
        if (result != ArmupResult::programmed) {
            // The result's value is the return code the line prints.
            console_log("Error applying upgrade, return code %d in armup\n", int(result));
            return false;
        }
    } else {
        console_log("Applying slave processor firmware package\n");
        if (!spiup_program(section.load)) {
            // 1 is the return code this line prints for every failure.
            console_log("Spiup returned error %d\n", 1);
            return false;
        }
        console_log("spiup exited successfully\n");
    }
    return true;
}

} // namespace

CommandResult upgrade(const char* path)
{
    // The sections applied are those of the very bytes checked: the file is
    // not read again, whatever happens to it meanwhile.
    uint64_t size = 0;
    const auto package = package_read(path, size);
    if (!package)
        return CommandResult::failed;

    std::vector<LoadedSection> sections;
    if (!load_sections(package.get(), size, use, sections))
        return CommandResult::failed;
    // The bootloader starts only after every section has loaded, so a bad package leaves the
    // controller untouched.
    if (!bootloader_start_reported())
        return CommandResult::failed;
    for (LoadedSection& section : sections)
        if (!apply(section))
            return CommandResult::failed;
    // With no sections, this prints the note and the summary reads "0 sections applied".
    note_nothing_applied(sections);
    console_summary("%d section%s applied", int(sections.size()), sections.size() == 1 ? "" : "s");
    console_log("Exiting\n");
    return CommandResult::ok;
}
