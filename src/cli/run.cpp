#include "cli/run.h"

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/process_guard.h"
#include "fpga/fpga_commands.h"
#include "link/bootloader.h"
#include "link/hid_platform.h"
#include "link/link_state.h"
#include "link/usb.h"
#include "package/package_commands.h"

namespace {

constexpr const char* kUsage[] = {
    "ZEVirez v1.7\n",
    "Usage:\n",
    "Start bootloader manually for testing: vxflash startloader 192.168.10.1\n",
    "Upload ZRP package: vxflash upgrade 192.168.10.1 qmr1.zrp\n",
    "Upload VX1 ARM firmware: vxflash armupgrade 192.168.10.1 vx1.hex\n",
    "Upload VX1 FPGA code: vxflash fpgaflash 192.168.10.1 vx1.rpd\n",
    "For USB, replace IP address with usb or usb:identification string\n",
};

int print_usage()
{
    for (const char* line : kUsage)
        console_log("%s", line);
    return 1;
}

int pack_command(const char*)
{
    console_log("Not available\n");
    return 1;
}
int unpack_command(const char*)
{
    console_log("Exiting\n");
    return 0;
}
int startloader_command(const char*)
{
    console_log("Exiting\n");
    return 0;
}
int configure_command(const char*)
{
    console_log("Not available in this release\n");
    return 1;
}
int reboot_runner(const char*) { return reboot_command(); }

struct CommandEntry {
    std::string_view name;
    bool bootloader_first; // started by the front end before the command runs
    bool needs_file;
    bool sends; // talks to the controller: one tool at a time
    int (*runner)(const char* file);
};

// Compared in this order, exactly and case-sensitively; the first equal name decides.
// The commands that read a file or need one kind of link start the bootloader
// themselves, once their input and target have passed their checks.
constexpr std::array<CommandEntry, 11> kCommands{{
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
}};

// The controller's own lock, taken before anything is sent: the controller
// has one staging buffer, and two tools would mix their images in it.
bool lock_target(const char* target)
{
    const std::string key = g_link.kind == LinkKind::usb ? hid_platform_lock_scope()
                                                         : std::string("ipv4 ") + target;
    if (process_lock(key.c_str()))
        return true;
    console_log("Another zevirez is already working on %s\n", target);
    return false;
}

} // namespace

int run(int argc, char** argv)
{
    net_startup();
    link_reset();
    if (argc < 3)
        return print_usage();

    const char* target = argv[2];
    if (std::strncmp(target, "usb", 3) == 0) {
        if (!usb_connect(target))
            return 1;
    } else if (!net_link_open(target)) {
        // Refused for every command, as a USB target without a device is.
        console_log("Invalid target address '%s'\n", target);
        return 1;
    }

    const char* file = argc > 3 ? argv[3] : nullptr;
    for (const CommandEntry& command : kCommands) {
        if (command.name != argv[1])
            continue;
        if (command.needs_file && file == nullptr)
            return print_usage();
        if (command.sends && !lock_target(target))
            return 1;
        if (command.bootloader_first && !bootloader_start_reported())
            return 1;
        return command.runner(file);
    }
    console_log("Exiting\n");
    return 0;
}
