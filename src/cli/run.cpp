#include "cli/run.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/process_guard.h"
#include "firmware/firmware_commands.h"
#include "firmware/hex_load.h"
#include "fpga/fpga_commands.h"
#include "link/bootloader.h"
#include "link/hid.h"
#include "link/hid_platform.h"
#include "link/link_state.h"
#include "link/usb_connect.h"
#include "package/package_commands.h"
#include "package/recovery_config.h"

namespace {

// The process's exit statuses: scripts read them.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitFileUnreadable = -1;
constexpr int kExitUndecided = 2; // as cmp: could not tell

int exit_status(CommandResult result)
{
    switch (result) {
    case CommandResult::ok:
        return kExitOk;
    case CommandResult::failed:
        break;
    case CommandResult::file_unreadable:
        return kExitFileUnreadable;
    case CommandResult::undecided:
        return kExitUndecided;
    }
    return kExitFailure;
}

constexpr const char* kUsage[] = {
    "ZEVirez v1.7\n",
    "Usage: zevirez <command> <target> [file]\n",
    "       zevirez --help | --version | --list\n",
    "Commands:\n",
    "  upgrade <target> <file.zrp>     apply a firmware package (main and slave processor)\n",
    "  recover <target> <suffix>       download a recovery package and apply it\n",
    "  armupgrade <target> <file.hex>  program the main processor from Intel HEX\n",
    "  spiupgrade usb <file.hex>       program the slave processor (USB only)\n",
    "  fpgaflash <target> <file.rpd>   write an FPGA image into the configuration flash\n",
    "  epcsdump <target> <file>        read the configuration flash into a file\n",
    "  armdump <target> <file>         read the main flash into a file (.hex: Intel HEX)\n",
    "  verify <target> <file>          compare a .hex, .rpd or .zrp file with the flash:\n",
    "                                  status 0 identical, 1 differs, 2 could not tell\n",
    "  startloader <target>            start the controller's bootloader\n",
    "  reboot <target>                 restart the controller\n",
    "  pack <target>                   not available\n",
    "  unpack <target>                 does nothing\n",
    "  configure <target>              not available in this release\n",
    "Target: an IPv4 address such as 192.168.10.1, usb, or usb:<product name>\n",
};

void print_usage()
{
    for (const char* line : kUsage)
        console_log("%s", line);
}

CommandResult usage_failure()
{
    print_usage();
    return CommandResult::failed;
}

CommandResult pack_command(const char*)
{
    console_log("Not available\n");
    return CommandResult::failed;
}
CommandResult unpack_command(const char*)
{
    console_log("Exiting\n");
    return CommandResult::ok;
}
CommandResult startloader_command(const char*)
{
    console_log("Exiting\n");
    return CommandResult::ok;
}
CommandResult configure_command(const char*)
{
    console_log("Not available in this release\n");
    return CommandResult::failed;
}
CommandResult reboot_runner(const char*)
{
    bootloader_reboot();
    console_log("Exiting\n");
    return CommandResult::ok;
}

struct CommandEntry {
    std::string_view name;
    bool bootloader_first; // started by the front end before the command runs
    bool needs_file;
    bool sends; // talks to the controller: one tool at a time
    CommandResult (*runner)(const char* file);
};

// Compared in this order, exactly and case-sensitively; the first equal name decides.
// The commands that read a file or need one kind of link start the bootloader
// themselves, once their input and target have passed their checks.
constexpr std::array<CommandEntry, 13> kCommands{{
    {"pack", false, false, false, pack_command},
    {"unpack", false, false, false, unpack_command},
    {"upgrade", false, true, true, upgrade},
    {"recover", false, true, true, recover},
    {"startloader", true, false, true, startloader_command},
    {"configure", false, false, false, configure_command},
    {"armupgrade", false, true, true, armupgrade},
    {"spiupgrade", false, true, true, spiupgrade},
    {"reboot", false, false, true, reboot_runner},
    {"epcsdump", false, true, true, epcsdump},
    {"fpgaflash", false, true, true, fpgaflash},
    {"armdump", false, true, true, armdump},
    {"verify", false, true, true, verify},
}};

// The controller's own lock, taken before anything is sent: the controller
// has one staging buffer, and two tools would mix their images in it.
bool lock_target(const char* target)
{
    char key[1024];
    if (g_link.kind == LinkKind::usb)
        // The location stays when the controller comes back in its bootloader; its path does not.
        std::snprintf(key, sizeof key, "%s at %s", hid_platform_lock_scope().c_str(),
                      g_usb.location.c_str());
    else
        std::snprintf(key, sizeof key, "ipv4 %s", target);
    if (process_lock(key))
        return true;
    console_log("Another zevirez is already working on %s\n", target);
    return false;
}

CommandResult print_version()
{
    console_log("ZEVirez v1.7\n");
    console_log("Recovery server: %s\n", recovery_base_url());
    return CommandResult::ok;
}

CommandResult print_usb_list()
{
    const std::vector<UsbListing> listing = usb_list();
    bool all_accessible = true;
    for (size_t i = 0; i < listing.size(); ++i) {
        const UsbListing& entry = listing[i];
        console_log("  [%d] \"%s\" at %s, %s, input %d / output %d bytes, %s\n", int(i),
                    entry.name.c_str(), entry.location.empty() ? "unknown location" : entry.location.c_str(),
                    entry.path.c_str(), entry.input_length, entry.output_length,
                    entry.accessible ? "accessible" : "not accessible (permission denied)");
        all_accessible = all_accessible && entry.accessible;
    }
    const int chosen = usb_would_choose(listing);
    if (chosen >= 0)
        console_log("usb would choose [%d]\n", chosen);
    else if (chosen == -2)
        console_log("usb would refuse: several controllers; name one with usb:<product name>\n");
    else
        console_log("usb would refuse: no device is in its bootloader or has a name beginning "
                    "with 'Ulvark'\n");
    console_log("Network controllers cannot be listed: the protocol has no discovery\n");
    if (listing.empty())
        console_hint("Hint: no USB HID device of the controllers' vendor usage (page 0xFF00, "
                     "usage 1) is present: check the cable and the controller's power.\n");
    else if (!all_accessible)
        console_hint("%s", usb_access_hint());
    return listing.empty() ? CommandResult::failed : CommandResult::ok;
}

// Options stand alone: `zevirez --list`. Nothing when `word` is none.
std::optional<CommandResult> run_option(std::string_view word)
{
    if (word == "--help" || word == "-h") {
        print_usage();
        return CommandResult::ok;
    }
    if (word == "--version")
        return print_version();
    if (word == "--list")
        return print_usb_list();
    return std::nullopt;
}

void hint_unknown_command(const char* word)
{
    std::string names;
    const char* near = nullptr;
    for (const CommandEntry& command : kCommands) {
        names += names.empty() ? "" : ", ";
        names += command.name;
        if (command.name.size() == std::strlen(word) &&
            std::equal(command.name.begin(), command.name.end(), word, [](char a, char b) {
                return std::tolower((unsigned char)a) == std::tolower((unsigned char)b);
            }))
            near = command.name.data();
    }
    console_hint("Unknown command '%s'\n", word);
    if (near != nullptr)
        console_hint("Did you mean '%s'? Command words are case-sensitive.\n", near);
    console_hint("Commands: %s\n", names.c_str());
}

const char* g_target = "";

// A failure once the bootloader runs leaves the controller in it.
void hint_bootloader_waits()
{
    if (bootloader_state() == BootloaderState::confirmed)
        console_hint("Hint: the controller waits in its bootloader: run the command again, or "
                     "'zevirez reboot %s' to restart its firmware.\n",
                     g_target);
}

void hint_after_failure()
{
    const HexFailure& hex = hex_last_failure();
    if (hex.line > 0)
        console_hint("Hint: Intel HEX line %ld: %s\n", hex.line, hex.reason);
    if (bootloader_state() == BootloaderState::not_confirmed) {
        if (g_link.kind == LinkKind::usb)
            console_hint("Hint: the controller did not confirm its bootloader: check the cable "
                         "and the controller's power.\n");
        else
            console_hint("Hint: no confirmation from a bootloader at %s: check the address, the "
                         "cable, the controller's power, and that no firewall keeps its UDP "
                         "replies (from port 16161) out.\n",
                         g_target);
    }
    hint_bootloader_waits();
}

CommandResult run_command(int argc, char** argv)
{
    if (argc == 2) {
        if (const std::optional<CommandResult> result = run_option(argv[1]))
            return *result;
    }
    if (argc < 3)
        return usage_failure();

    // A comparison that never reached the controller could not tell, as cmp's trouble.
    const CommandResult unreached =
        std::string_view(argv[1]) == "verify" ? CommandResult::undecided : CommandResult::failed;
    const char* target = argv[2];
    g_target = target;
    if (std::strncmp(target, "usb", 3) == 0) {
        if (!usb_connect(target))
            return unreached;
    } else if (!net_link_open(target)) {
        // Refused for every command, as a USB target without a device is.
        console_log("Invalid target address '%s'\n", target);
        return unreached;
    }

    const char* file = argc > 3 ? argv[3] : nullptr;
    for (const CommandEntry& command : kCommands) {
        if (command.name != argv[1])
            continue;
        if (command.needs_file && file == nullptr)
            return usage_failure();
        if (command.sends && !lock_target(target))
            return unreached;
        if (command.bootloader_first && !bootloader_start_reported())
            return CommandResult::failed;
        return command.runner(file);
    }
    hint_unknown_command(argv[1]);
    console_log("Exiting\n");
    return CommandResult::ok;
}

} // namespace

int run(int argc, char** argv)
{
    net_startup();
    link_reset();
    const CommandResult result = run_command(argc, argv);
    if (result != CommandResult::ok)
        hint_after_failure();
    return exit_status(result);
}
