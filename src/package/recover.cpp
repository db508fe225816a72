/*
 * Downloads a recovery package from the built-in server and checks it. It loads the sections
 * tagged "micr" and skips all others, then starts the bootloader and programs each loaded section
 * with armup_program in order. A programming failure stops at that section. The summary and
 * "Exiting" are printed only after every section succeeded.
 */
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "firmware/armup.h"
#include "memory/bootloader_link.h"
#include "package/package_commands.h"
#include "package/package_format.h"
#include "package/recovery_config.h"
#include "package/recovery_download.h"
#include "package/section_walk.h"

CommandResult recover(const char* suffix)
{
    static constexpr char kPath[] = "recover";
    const char* base = recovery_base_url();
    // Measured before it is built: the argument is appended verbatim and may be huge.
    if (std::strlen(base) + std::strlen(kPath) + std::strlen(suffix) > kMaxRecoveryAddress) {
        console_log("Error reading source\n");
        return CommandResult::file_unreadable;
    }
    const std::string address = std::string(base) + kPath + suffix;

    // Downloaded, checked and loaded before the controller is touched, as
    // upgrade does with its file: without the server nothing is sent.
    Download download;
    console_step("downloading");
    switch (recovery_download(address.c_str(), recovery_ca_file(), download)) {
    case DownloadResult::failed:
        console_log("Error reading source\n");
        // An empty reason is replaced by fixed text.
        console_hint("Hint: the download of %s failed: %s\n", address.c_str(),
                     download.reason[0] != '\0' ? download.reason : "no reason given");
        return CommandResult::file_unreadable;
    case DownloadResult::out_of_memory:
        console_log("Could not allocate scratch space\n");
        // Unlike a failed download, running out of memory returns failed rather than
        // file_unreadable.
        return CommandResult::failed;
    case DownloadResult::received:
        break;
    }
    console_detail("Received %d bytes\n", int(download.size));

    if (!package_check_reported(download.buffer.get(), download.size))
        return CommandResult::failed;
    // The index argument is ignored; only the tag decides.
    const auto use = [](const SectionRecord& record, int) {
        return std::string_view(record.tag) == "micr" ? SectionUse::apply : SectionUse::skip;
    };
    std::vector<LoadedSection> sections;
    if (!load_sections(download.buffer.get(), download.size, use, sections))
        return CommandResult::failed;
    if (!bootloader_start_reported())
        return CommandResult::failed;
    for (LoadedSection& section : sections) {
        // Each section's share of the overall progress was worked out while loading.
        console_work_part(section.work_before, section.work_share, section.work_whole);
        const ArmupResult result = armup_program(section.load);
        // A verify failure returns without an error line here.
        if (result == ArmupResult::verify_bad)
            return CommandResult::failed;
        if (result != ArmupResult::programmed) {
            // "uprade" is the fixed text that scripts match; the result's
            // value is the return code it prints.
            console_log("Error applying uprade, return code %d\n", int(result));
            return CommandResult::failed;
        }
    }
    // Reached only once every loaded section was programmed.
    note_nothing_applied(sections);
    console_summary("package of %llu bytes downloaded and applied",
                    (unsigned long long)download.size);
    console_log("Exiting\n");
    return CommandResult::ok;
}
