/*
 * Parses the command line, opens the link to the target, takes the controller's lock and runs the
 * matching entry of a fixed command table. It then prints failure hints or a closing report and
 * maps the result to an exit status. --help is honoured anywhere, while --version and --list work
 * only alone. A target beginning with usb goes through the USB connection; anything else must open
 * as a network address. Either way the bootloader link is chosen before any command runs.
 * run_command sets globals (target, USB flag, chosen command, reboot answer) that the hint and
 * report functions read afterwards, so they must run after it.
 */
#include "cli/run.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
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
#include "link/hid.h"
#include "link/hid_platform.h"
#include "link/link_state.h"
#include "link/usb_connect.h"
#include "memory/bootloader_link.h"
#include "package/package_commands.h"
#include "package/recovery_config.h"

namespace {

// The process's exit statuses: scripts read them.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
// Returned from main as it is; a POSIX parent sees only its low eight bits, which is 255.
constexpr int kExitFileUnreadable = -1;
constexpr int kExitUndecided = 2; // as cmp: could not tell

// failed and differs both fall through to 1, so verify gives 0 for identical, 1 for differs and 2
// for undecided, as cmp does.
int exit_status(CommandResult result)
{
    switch (result) {
    case CommandResult::ok:
        return kExitOk;
    case CommandResult::failed:
    case CommandResult::differs:
        break;
    case CommandResult::file_unreadable:
        return kExitFileUnreadable;
    case CommandResult::undecided:
        return kExitUndecided;
    }
    return kExitFailure;
}

// Placeholders kept so their words are recognised: pack and configure fail, and unpack succeeds
// after its closing line.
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
CommandResult configure_command(const char*)
{
    console_log("Not available in this release\n");
    return CommandResult::failed;
}
// Set by run_command and read afterwards by the hints and the closing report.
const char* g_target = "";
bool g_usb_target = false;
// Whether the reboot request was answered; when it was not, report_end prints a hint instead of
// the Done line.
bool g_reboot_answered = false;

// A false bootloader_start_reported() fails the command, and hint_after_failure then reports the
// bootloader state.
CommandResult startloader_command(const char*)
{
    if (!bootloader_start_reported())
        return CommandResult::failed;
    console_summary("the bootloader runs");
    console_log("Exiting\n");
    return CommandResult::ok;
}
// Returns ok whether or not the request was answered; report_end turns a missing answer into a
// hint rather than a failure status.
CommandResult reboot_runner(const char*)
{
    g_reboot_answered = bootloader_reboot();
    if (g_reboot_answered)
        console_summary("the controller was told to restart");
    console_log("Exiting\n");
    return CommandResult::ok;
}

// One row of the command table. runner receives argv[3] or null, and runs only after needs_file
// and sends have been honoured.
struct CommandEntry {
    std::string_view name;
    std::string_view arguments;   // as the usage shows them
    std::string_view description; // for the usage; a line break continues it below
    bool needs_file;
    bool sends; // talks to the controller: one tool at a time
    CommandResult (*runner)(const char* file);
};

// Compared in this order, exactly and case-sensitively; the first equal name
// decides. The usage lists them in this order too. The commands start the
// bootloader themselves, once their input and target have passed their checks.
constexpr std::array<CommandEntry, 13> kCommands{{
    {"upgrade", "<target> <file.zrp>", "apply a firmware package (main and slave processor)", true,
     true, upgrade},
    {"recover", "<target> <suffix>", "download a recovery package and apply it", true, true,
     recover},
    {"armupgrade", "<target> <file.hex>", "program the main processor from Intel HEX", true, true,
     armupgrade},
    {"spiupgrade", "usb <file.hex>", "program the slave processor (USB only)", true, true,
     spiupgrade},
    {"fpgaflash", "<target> <file.rpd>", "write an FPGA image into the configuration flash", true,
     true, fpgaflash},
    {"epcsdump", "<target> <file>", "read the configuration flash into a file", true, true,
     epcsdump},
    {"armdump", "<target> <file>", "read the main flash into a file (.hex: Intel HEX)", true, true,
     armdump},
    {"verify", "<target> <file>",
     "compare a .hex, .rpd or .zrp file with the flash:\n"
     "status 0 identical, 1 differs, 2 could not tell",
     true, true, verify},
    {"startloader", "<target>", "start the controller's bootloader", false, true,
     startloader_command},
    {"reboot", "<target>", "restart the controller", false, true, reboot_runner},
    {"pack", "<target>", "not available", false, false, pack_command},
    {"unpack", "<target>", "does nothing", false, false, unpack_command},
    {"configure", "<target>", "not available in this release", false, false, configure_command},
}};

// Joined at compile time, so ZEVIREZ_VERSION must expand to a string literal.
constexpr const char* kVersionLine = "ZEVirez v" ZEVIREZ_VERSION "\n";

// Where the descriptions start in the usage.
constexpr int kUsageColumn = 34;

// Each command's words are padded to the description column. Each further line of a description
// gets an empty words column, so it lines up below the first.
void print_usage()
{
    console_log("%s", kVersionLine);
    console_log("Usage: zevirez <command> <target> [file]\n");
    console_log("       zevirez --help | --version | --list\n");
    console_log("Commands:\n");
    for (const CommandEntry& command : kCommands) {
        std::string words = std::string(command.name) + " " + std::string(command.arguments);
        std::string_view rest = command.description;
        while (!rest.empty()) {
            // Without a line break, find gives npos and the whole rest is the line. remove_prefix
            // is then capped at the remaining size, which ends the loop.
            const std::string_view line = rest.substr(0, rest.find('\n'));
            console_log("  %-*s%.*s\n", kUsageColumn - 2, words.c_str(), int(line.size()),
                        line.data());
            words.clear();
            rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        }
    }
    console_log("Target: an IPv4 address such as 192.168.10.1, usb, or usb:<product name>\n");
}

// Prints the usage and fails, which gives status 1.
CommandResult usage_failure()
{
    print_usage();
    return CommandResult::failed;
}

// The controller's own lock, taken before anything is sent: the controller
// has one staging buffer, and two tools would mix their images in it.
bool lock_target(const char* target)
{
    char key[1024];
    if (g_usb_target)
        // The location stays when the controller comes back in its bootloader; its path does not.
        std::snprintf(key, sizeof key, "%s at %s", hid_platform_lock_scope().c_str(),
                      g_usb.location.c_str());
    else
        std::snprintf(key, sizeof key, "ipv4 %s", target);
    // A second process with the same key finds the lock held and stops here before anything is
    // sent.
    if (process_lock(key))
        return true;
    console_log("Another zevirez is already working on %s\n", target);
    return false;
}

// Prints the version and the recovery server base, and is always ok.
CommandResult print_version()
{
    console_log("%s", kVersionLine);
    console_log("Recovery server: %s\n", recovery_base_url());
    return CommandResult::ok;
}

// Lists every device usb_list found, then says what a plain usb target would pick: an index, -2
// for several candidates, or any other negative value for none.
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
        // A single inaccessible device turns the closing hint into the access hint, unless the
        // list is empty.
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
    // An empty list fails with status 1.
    return listing.empty() ? CommandResult::failed : CommandResult::ok;
}

// Options stand alone: `zevirez --list`. Nothing when `word` is none.
std::optional<CommandResult> run_option(std::string_view word)
{
    // -h is accepted as well as --help. Any other word, including a command name, gives nullopt.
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

// Edits (insertions, deletions, substitutions, swaps of neighbours) that
// turn `a` into `b`.
size_t edit_distance(std::string_view a, std::string_view b)
{
    // d[i][j] is the distance between the first i characters of a and the first j characters of b,
    // so the table is (|a|+1) by (|b|+1). The first row and column count pure insertions or
    // deletions.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // A swap of two neighbours counts as one edit, so 'verfiy' against 'verify' scores 1,
            // not 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// A typo this far from a command word is taken for it.
constexpr size_t kNearEdits = 2;

// Builds the full list of names while looking for a match that differs only in case and for the
// nearest word within the limits.
void hint_unknown_command(const char* word)
{
    std::string names;
    const char* same_letters = nullptr;
    const char* near = nullptr;
    size_t near_edits = kNearEdits + 1;
    for (const CommandEntry& command : kCommands) {
        names += names.empty() ? "" : ", ";
        names += command.name;
        // Equal length and equal letters regardless of case, so 'Verify' finds verify and gets the
        // case-sensitivity note.
        if (command.name.size() == std::strlen(word) &&
            std::equal(command.name.begin(), command.name.end(), word, [](char a, char b) {
                return std::tolower((unsigned char)a) == std::tolower((unsigned char)b);
            }))
            same_letters = command.name.data();
        // Short words are near everything short: the typo must leave most of the word.
        const size_t edits = edit_distance(word, command.name);
        // The comparison is strict, so among equally near commands the earlier one in the table
        // wins. The edits must also be fewer than half the name's length: 'pak' is near 'pack' (1
        // edit, under 4/2 = 2), but 'x' is near nothing.
        if (edits < near_edits && edits < command.name.size() / 2) {
            near = command.name.data();
            near_edits = edits;
        }
    }
    console_hint("Unknown command '%s'\n", word);
    // A match differing only in case takes precedence over a near one.
    if (same_letters != nullptr)
        console_hint("Did you mean '%s'? Command words are case-sensitive.\n", same_letters);
    else if (near != nullptr)
        console_hint("Did you mean '%s'?\n", near);
    console_hint("Commands: %s\n", names.c_str());
}

void hint_invalid_target(const char* target)
{
    const std::string_view text = target;
    if (text == "localhost")
        console_hint("Hint: give the address, not a host name: 127.0.0.1 for this machine.\n");
    else if (text.find(':') != std::string_view::npos)
        console_hint("Hint: a target has no port: the controller always listens on UDP port "
                     "16161.\n");
    else if (std::any_of(text.begin(), text.end(),
                         [](char c) { return std::isalpha((unsigned char)c) != 0; }) &&
             std::all_of(text.begin(), text.end(), [](char c) {
                 return std::isalnum((unsigned char)c) != 0 || c == '-' || c == '.';
             }))
        console_hint("Hint: give the controller's address, not a host name.\n");
    console_hint("Hint: a target is an IPv4 address in dotted form without leading zeros, such as "
                 "192.168.10.1, or usb, or usb:<product name>.\n");
}

// The target as a shell takes it back: a product name may hold blanks.
std::string shell_word(const char* target)
{
    // Only blanks lead to quoting: usb:My Box comes back wrapped in double quotes, and other words
    // pass unchanged.
    return std::strchr(target, ' ') != nullptr ? std::string("\"") + target + "\"" : target;
}

// A failure once the bootloader runs leaves the controller in it.
void hint_bootloader_waits()
{
    // Silent unless the bootloader state is confirmed.
    if (bootloader_state() == BootloaderState::confirmed)
        console_hint("Hint: the controller waits in its bootloader: run the command again, or "
                     "'zevirez reboot %s' to restart its firmware.\n",
                     shell_word(g_target).c_str());
}

// Runs after every result other than ok and differs. It prints the HEX line and reason when one
// was recorded, a connection hint when the bootloader never confirmed, and then the waiting hint.
void hint_after_failure()
{
    const HexFailure& hex = hex_last_failure();
    if (hex.line > 0)
        console_hint("Hint: Intel HEX line %ld: %s\n", hex.line, hex.reason);
    if (bootloader_state() == BootloaderState::not_confirmed) {
        if (g_usb_target)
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

// Set just before a runner is called. It stays null for options, usage errors, refused targets,
// refused locks and unknown words, so run prints no closing report for those.
const CommandEntry* g_command = nullptr;

CommandResult run_command(int argc, char** argv)
{
    // Asked for help anywhere, a person gets the usage, not a complaint about a word.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h")
            return *run_option(argv[i]);
    // Options count only as the sole argument; with more words, the first one is looked up as a
    // command.
    if (argc == 2) {
        if (const std::optional<CommandResult> result = run_option(argv[1]))
            return *result;
    }
    // A command needs at least a command word and a target.
    if (argc < 3)
        return usage_failure();

    // A comparison that never reached the controller could not tell, as cmp's trouble.
    const CommandResult unreached =
        std::string_view(argv[1]) == "verify" ? CommandResult::undecided : CommandResult::failed;
    const char* target = argv[2];
    g_target = target;
    // Any target beginning with the three letters usb, such as usb or usb:<name>, takes the USB
    // path.
    g_usb_target = std::strncmp(target, "usb", 3) == 0;
    console_set_target(target);
    // The link is opened and chosen before the command word is looked up, so even an unknown word
    // needs a target that opens.
    if (g_usb_target) {
        if (!usb_connect(target))
            return unreached;
        bootloader_link_choose(kUsbLink);
    } else {
        if (!net_link_open(target)) {
            // Refused for every command, as a USB target without a device is.
            console_log("Invalid target address '%s'\n", target);
            hint_invalid_target(target);
            return unreached;
        }
        bootloader_link_choose(kNetworkLink);
    }

    // A fourth argument is the file; any beyond it are ignored.
    const char* file = argc > 3 ? argv[3] : nullptr;
    for (const CommandEntry& command : kCommands) {
        if (command.name != argv[1])
            continue;
        // The file check comes before the lock, so a usage error takes no lock and gives status 1
        // even for verify.
        if (command.needs_file && file == nullptr)
            return usage_failure();
        if (command.sends && !lock_target(target))
            return unreached;
        g_command = &command;
        return command.runner(file);
    }
    // No table word matched: hints, the Exiting line and an ok result follow, with no closing
    // report because g_command stays null.
    hint_unknown_command(argv[1]);
    console_log("Exiting\n");
    return CommandResult::ok;
}

// The last line of a command that reached the controller: what was done,
// in how long, how often a request went again, and where the controller is left.
void report_end(std::chrono::steady_clock::duration took)
{
    // A reboot that got no answer ends with the hint alone, without the Done line.
    if (g_command->runner == reboot_runner && !g_reboot_answered) {
        console_hint("Hint: no answer from %s to the reboot request: check %sthe cable and the "
                     "controller's power; a controller that restarted at once may not have "
                     "answered.\n",
                     g_target, g_usb_target ? "" : "the address, ");
        return;
    }
    std::string line = std::string("Done: ") + console_summary_text();
    char figures[96];
    const double seconds = std::chrono::duration<double>(took).count();
    // Two decimals under ten seconds, whole seconds from ten up: 3.456 s prints ' in 3.46 s' and
    // 42.7 s prints ' in 43 s'.
    std::snprintf(figures, sizeof figures, seconds < 10 ? " in %.2f s" : " in %.0f s", seconds);
    line += figures;
    // One retry reads ', 1 request sent again'; three read ', 3 requests sent again'.
    if (const int retries = console_retries(); retries > 0) {
        std::snprintf(figures, sizeof figures, ", %d request%s sent again", retries,
                      retries == 1 ? "" : "s");
        line += figures;
    }
    line += ".";
    // Left out after reboot. Any other command that ends with a confirmed bootloader says how to
    // leave it.
    if (g_command->runner != reboot_runner && bootloader_state() == BootloaderState::confirmed)
        line += std::string(" The controller waits in its bootloader: 'zevirez reboot ") +
                shell_word(g_target) + "' starts its firmware.";
    console_hint("%s\n", line.c_str());
}

} // namespace

int run(int argc, char** argv)
{
    // Timing starts before the network startup, so the reported time includes it.
    const auto started = std::chrono::steady_clock::now();
    net_startup();
    link_reset();
    const CommandResult result = run_command(argc, argv);
    // differs is a finished comparison, so it gets the Done line rather than the failure hints. An
    // ok or differs result without a sending command prints neither.
    if (result != CommandResult::ok && result != CommandResult::differs)
        hint_after_failure();
    else if (g_command != nullptr && g_command->sends)
        report_end(std::chrono::steady_clock::now() - started);
    return exit_status(result);
}
