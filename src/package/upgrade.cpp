#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/file_open.h"
#include "firmware/armup.h"
#include "firmware/spiup.h"
#include "link/bootloader.h"
#include "link/link_state.h"
#include "package/package_commands.h"
#include "package/package_format.h"
#include "package/section_walk.h"

namespace {

// Reads the whole file and checks its header: the package that may be
// applied, or null after the failure message.
HeapBytes read_and_check(std::FILE* stream, int64_t size)
{
    HeapBytes package;
    // malloc(0) may give null; an empty file still reaches the format check.
    if (uint64_t(size) < SIZE_MAX)
        package.reset(static_cast<uint8_t*>(std::malloc(size > 0 ? size_t(size) : 1)));
    if (!package) {
        console_log("Could not allocate scratch space\n");
        return nullptr;
    }
    if (std::fread(package.get(), 1, size_t(size), stream) != size_t(size)) {
        console_log("Error reading file\n");
        return nullptr;
    }
    if (!package_check_reported(package.get(), uint64_t(size)))
        return nullptr;
    return package;
}

SectionUse use(const SectionRecord& record, int index)
{
    const std::string_view tag = record.tag;
    if (tag == "slav" && g_link.kind != LinkKind::usb) {
        console_log("Section %d ('slav') cannot be applied: the slave processor is programmed "
                    "over USB\n",
                    index);
        return SectionUse::refuse;
    }
    return tag == "micr" || tag == "slav" ? SectionUse::apply : SectionUse::skip;
}

bool apply(LoadedSection& section)
{
    if (std::string_view(section.tag) == "micr") {
        console_log("Applying main processor firmware package\n");
        const ArmupResult result = armup_program(section.load);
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
    // Only a regular file can be measured: a directory cannot be opened, and
    // a pipe or a device has no size.
    UniqueFile stream(file_open(path, "rb"));
    if (!stream) {
        const int error = errno;
        console_log("Error opening file for reading\n");
        console_file_hint(path, error);
        return CommandResult::failed;
    }
    const int64_t size = file_size(stream.get());
    if (size < 0) {
        console_log("Error reading file\n");
        return CommandResult::failed;
    }
    // The sections applied are those of the very bytes checked: the file is
    // not read again, whatever happens to it meanwhile.
    const auto package = read_and_check(stream.get(), size);
    stream.reset();
    if (!package)
        return CommandResult::failed;

    std::vector<LoadedSection> sections;
    if (!load_sections(package.get(), uint64_t(size), use, sections))
        return CommandResult::failed;
    if (!bootloader_start_reported())
        return CommandResult::failed;
    for (LoadedSection& section : sections)
        if (!apply(section))
            return CommandResult::failed;
    note_nothing_applied(sections);
    console_log("Exiting\n");
    return CommandResult::ok;
}
