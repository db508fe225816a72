/*
 * Turns the command line into SimOptions, or into an error text for main to print. Flags without
 * values are matched by name, and --usb takes an optional name. Every other dashed word is looked
 * up in kValueOptions, whose setter both stores and checks the value; any other word must be an
 * IPv4 address. Checks that depend on several options run after the loop, so the order of those
 * options does not matter. sim_usage holds the help text that describes them.
 */
#include "sim_options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace sim {

namespace {

// Upper bound for every millisecond option, well within int, so the cast in parse_milliseconds
// cannot overflow.
constexpr int kMaxDelayMs = 60000;

// Accepts only a finite number from 0 to 1: trailing text as in "0.5x", "nan", "inf" and values
// such as 1.5 are refused, and out is left untouched then.
bool parse_probability(const std::string& text, double& out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(value) || value < 0 || value > 1)
        return false;
    out = value;
    return true;
}

// The first-character test refuses signs, such as "-1", which strtoull would accept and turn into
// a huge value; errno catches values beyond unsigned long long.
bool parse_unsigned(const std::string& text, unsigned long long max, unsigned long long& out)
{
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value > max)
        return false;
    out = value;
    return true;
}

// Values above kMaxDelayMs are refused, e.g. "60001".
bool parse_milliseconds(const std::string& text, int& out)
{
    unsigned long long ms = 0;
    if (!parse_unsigned(text, kMaxDelayMs, ms))
        return false;
    out = int(ms);
    return true;
}

// Stores an option's value; false when the text does not fit it.
using Setter = bool (*)(SimOptions&, const std::string&);

struct ValueOption {
    const char* name;
    const char* expects; // for the error message
    Setter set;
};

// parse_sim_options searches this table for the exact name before any '='. A setter may store its
// field and still return false, as --state and --usb-location do; the parse fails then anyway.
const ValueOption kValueOptions[] = {
    {"--state", "a directory",
     [](SimOptions& o, const std::string& v) {
         o.state_directory = v;
         // An empty --state= value is refused, since main takes an empty directory to mean no
         // state files.
         return !v.empty();
     }},
    {"--usb-location", "a location of 1 to 63 characters",
     [](SimOptions& o, const std::string& v) {
         o.usb_location = v;
         return !v.empty() && v.size() <= 63; // uhid's phys field
     }},
    {"--drop", "a probability from 0 to 1",
     [](SimOptions& o, const std::string& v) { return parse_probability(v, o.faults.drop); }},
    {"--duplicate", "a probability from 0 to 1",
     [](SimOptions& o, const std::string& v) { return parse_probability(v, o.faults.duplicate); }},
    {"--reorder", "a probability from 0 to 1",
     [](SimOptions& o, const std::string& v) { return parse_probability(v, o.faults.reorder); }},
    {"--corrupt", "a probability from 0 to 1",
     [](SimOptions& o, const std::string& v) { return parse_probability(v, o.faults.corrupt); }},
    {"--delay", "milliseconds from 0 to 60000",
     [](SimOptions& o, const std::string& v) { return parse_milliseconds(v, o.faults.delay_ms); }},
    {"--late", "a probability from 0 to 1",
     [](SimOptions& o, const std::string& v) { return parse_probability(v, o.faults.late); }},
    {"--late-by", "milliseconds from 0 to 60000",
     [](SimOptions& o, const std::string& v) { return parse_milliseconds(v, o.faults.late_by_ms); }},
    {"--copy-after", "milliseconds from 0 to 60000",
     [](SimOptions& o, const std::string& v) { return parse_milliseconds(v, o.faults.copy_after_ms); }},
    {"--flip", "a flash address below 0x200000 (decimal, or hexadecimal with 0x)",
     [](SimOptions& o, const std::string& v) {
         // The digit test refuses signs; base 0 lets strtoull read 0x-prefixed hexadecimal and
         // plain decimal, but a leading 0 also means octal, so "010" is 8.
         if (v.empty() || v[0] < '0' || v[0] > '9')
             return false;
         char* end = nullptr;
         errno = 0;
         const unsigned long long address = std::strtoull(v.c_str(), &end, 0);
         // Each valid --flip adds one entry, so the option can be repeated.
         if (errno != 0 || *end != '\0' || address >= 0x200000)
             return false;
         o.flips.push_back(uint32_t(address));
         return true;
     }},
    {"--seed", "a whole number from 0 to 18446744073709551615",
     [](SimOptions& o, const std::string& v) {
         unsigned long long seed = 0;
         // ~0ull admits the whole 64-bit range; seed_given keeps main from drawing a random seed.
         if (!parse_unsigned(v, ~0ull, seed))
             return false;
         o.faults.seed = seed;
         o.seed_given = true;
         return true;
     }},
};

} // namespace

std::optional<SimOptions> parse_sim_options(const std::vector<std::string>& args,
                                            std::string& error)
{
    // Starts from the SimOptions defaults; when an option is repeated the last one wins, except
    // --flip, whose values add up.
    SimOptions options;
    bool address_given = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        if (arg == "--bootloader") {
            options.bootloader = true;
            continue;
        }
        if (arg == "--quiet") {
            options.quiet = true;
            continue;
        }
        // Matches "--usb" and "--usb=NAME"; rfind from position 0 only tests the start of the
        // word.
        if (arg == "--usb" || arg.rfind("--usb=", 0) == 0) {
            // The name is optional: a following word that is no option is it.
            options.usb = true;
            // Only the "--usb=" form is longer than five characters, so the name is what follows
            // the '='; "--usb=" alone sets an empty name, which the check below refuses.
            if (arg.size() > 5)
                options.usb_name = arg.substr(6);
            else if (i + 1 < args.size() && !args[i + 1].starts_with("-"))
                options.usb_name = args[++i];
            // The limits apply to a name given in either form, or to the name left in place when
            // none was given.
            if (options.usb_name.empty() || options.usb_name.size() > 127) {
                error = "--usb needs a product name of 1 to 127 characters";
                return std::nullopt;
            }
            continue;
        }
        // A lone "-" falls through to the address check and fails there.
        if (arg.size() > 1 && arg[0] == '-') {
            const size_t equals = arg.find('=');
            const std::string name = arg.substr(0, equals);
            const ValueOption* option = nullptr;
            // name is everything before the first '=', or the whole word, so "--drop=0.2" looks up
            // "--drop".
            for (const ValueOption& candidate : kValueOptions)
                if (name == candidate.name)
                    option = &candidate;
            if (!option) {
                error = "unknown option '" + arg + "'";
                return std::nullopt;
            }
            std::string value;
            // The '=' form takes its value even when empty; otherwise the next word is taken even
            // if it starts with '-', so "--delay -5" hands "-5" to the setter, which refuses it.
            if (equals != std::string::npos) {
                value = arg.substr(equals + 1);
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                error = std::string(option->name) + " needs " + option->expects;
                return std::nullopt;
            }
            if (!option->set(options, value)) {
                error = std::string(option->name) + " needs " + option->expects + ", not '" +
                        value + "'";
                return std::nullopt;
            }
            continue;
        }
        in_addr parsed{};
        if (inet_pton(AF_INET, arg.c_str(), &parsed) != 1) {
            error = "'" + arg + "' is not an IPv4 address in dotted form";
            return std::nullopt;
        }
        if (address_given) {
            error = "one address only: '" + options.address + "' and '" + arg + "'";
            return std::nullopt;
        }
        options.address = arg;
        address_given = true;
    }
    // Checked after the loop, so --usb-location is accepted before or after --usb.
    if (!options.usb && !options.usb_location.empty()) {
        error = "--usb-location needs --usb";
        return std::nullopt;
    }
    // address_given tells an address written on the command line apart from whatever
    // options.address holds by default.
    if (options.usb && address_given) {
        error = "--usb serves no network address: '" + options.address + "'";
        return std::nullopt;
    }
    return options;
}

// Returns the help text main prints for --help; the defaults it names, such as 2200 ms for
// --late-by, have to be kept in step with the code by hand.
std::string sim_usage()
{
    return "Usage: zevirez-sim [options] [ADDRESS]\n"
           "       zevirez-sim [options] --usb [NAME]\n"
           "Serves a simulated controller on ADDRESS:16161 (default 127.0.0.1) until\n"
           "interrupted (Ctrl-C, SIGTERM). It prints one line per request it receives.\n"
           "\n"
           "  --bootloader     start in bootloader mode (default: application mode, which\n"
           "                   answers only the bootloader start request and RB)\n"
           "  --quiet          no line per request\n"
           "  --state DIR      keep the main, slave and configuration flash in\n"
           "                   DIR/main-flash.bin, DIR/slave-flash.bin and DIR/epcs-flash.bin\n"
           "                   (created erased, all 0xFF, when absent; DIR too); every change\n"
           "                   is in the files before its reply leaves. Without it the flash\n"
           "                   starts erased and is lost at the end\n"
           "\n"
           "Fault injection, for rehearsing a bad link (requests always arrive; replies suffer):\n"
           "  --drop P         lose a reply with probability P (0 to 1)\n"
           "  --duplicate P    send a reply twice with probability P\n"
           "  --copy-after MS  send such a copy MS milliseconds after the reply (default 0)\n"
           "  --reorder P      hold a reply back with probability P and send it after the\n"
           "                   next one\n"
           "  --corrupt P      change one byte of a reply with probability P\n"
           "  --delay MS       send every reply 0 to MS milliseconds late\n"
           "  --late P         send a reply late, by the time --late-by gives, with\n"
           "                   probability P\n"
           "  --late-by MS     how late such a reply leaves (default 2200 milliseconds)\n"
           "  --seed N         seed of the fault dice: the same seed and requests give the same\n"
           "                   faults (default: a new seed each run, printed at the start)\n"
           "\n"
           "Damaged flash, for showing that read-back and verify catch it:\n"
           "  --flip ADDRESS   the byte at ADDRESS (0x... for hexadecimal) of the main flash\n"
           "                   and of the configuration flash does not hold: every burn or\n"
           "                   write covering it stores it with its bits inverted. Repeatable\n"
           "\n"
           "USB (Linux):\n"
           "  --usb [NAME]     be a USB HID device of this machine instead of serving UDP,\n"
           "                   through the kernel's uhid driver (/dev/uhid; modprobe uhid):\n"
           "                   product name NAME (default \"Ulvark VX1\"), and\n"
           "                   \"UlvarkBootLoader\" in bootloader mode, leaving and coming back\n"
           "                   when the mode changes. The tool reaches it as target usb or\n"
           "                   usb:NAME. The other options apply as over UDP\n"
           "  --usb-location TEXT\n"
           "                   where the device is plugged in (the kernel's HID_PHYS), kept\n"
           "                   when it comes back; default zevirez-sim-PID, so that\n"
           "                   simulators side by side are at distinct locations\n"
           "\n"
           "  --help           this text\n"
           "Options taking a value also accept --option=VALUE. Wrong options end with status 2.\n";
}

} // namespace sim
