#include <cstdint>
#include <memory>
#include <string_view>

#include "base/console.h"
#include "firmware/armup.h"
#include "firmware/spiup.h"
#include "link/bootloader.h"
#include "package/package_commands.h"
#include "package/package_read.h"
#include "package/section_walk.h"

namespace {

// Counts the sections it applies into `applied`.
bool apply(const SectionRecord& record, const UnpackedSection& section, int& applied)
{
    const std::string_view tag = record.tag;
    if (tag == "micr" || tag == "slav")
        ++applied;
    if (tag == "micr") {
        console_log("Applying main processor firmware package\n");
        const ArmupResult result = armup(nullptr, section.buffer.get(), section.length);
        if (result == ArmupResult::verify_bad)
            return false;
        if (result != ArmupResult::programmed) {
            // The result's value is the return code the line prints.
            console_log("Error applying upgrade, return code %d in armup\n", int(result));
            return false;
        }
    } else if (tag == "slav") {
        console_log("Applying slave processor firmware package\n");
        if (!spiup(nullptr, section.buffer.get(), section.length)) {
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

    if (!bootloader_start_reported())
        return CommandResult::failed;
    int applied = 0;
    if (!apply_sections(package.get(), size,
                        [&applied](const SectionRecord& record, const UnpackedSection& section) {
                            return apply(record, section, applied);
                        }))
        return CommandResult::failed;
    console_summary("%d section%s applied", applied, applied == 1 ? "" : "s");
    console_log("Exiting\n");
    return CommandResult::ok;
}
