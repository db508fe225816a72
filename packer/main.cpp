/*
 * Command-line front end of the package writer: it checks the arguments and hands off to pack_info
 * or pack_write, whose return value becomes the exit status. The first argument picks the mode,
 * which is help, version, info, or an output path followed by TAG=FILE pairs. Every pair is split
 * and its tag checked before anything is written, so a bad argument exits with status 2 and the
 * usage text on standard error.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pack.h"

namespace {

constexpr const char kUsage[] =
    "Usage:\n"
    "  zevirez-pack OUT.zrp TAG=FILE [TAG=FILE ...]\n"
    "      Writes a firmware package with one zlib-compressed section per TAG=FILE,\n"
    "      in the order given. TAG is micr for main processor Intel HEX or slav\n"
    "      for slave processor Intel HEX.\n"
    "  zevirez-pack --info FILE.zrp\n"
    "      Prints the header, the checksum verdict and every section; a section\n"
    "      of another tag is flagged: the tool skips it.\n"
    "  zevirez-pack --version\n"
    "      Prints the version.\n"
    "  zevirez-pack --help\n"
    "      Prints this text.\n";

int usage_error(const std::string& problem)
{
    std::fprintf(stderr, "zevirez-pack: %s\n%s", problem.c_str(), kUsage);
    return 2;
}

// The tool applies these and skips any other without a word, so a mistyped
// tag would make a package that programs nothing.
bool known_tag(const std::string& tag) { return tag == "micr" || tag == "slav"; }

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return usage_error("nothing to do");
    // Options are recognised only as the first argument. Later arguments are all read as TAG=FILE.
    if (args[0] == "--help" || args[0] == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args[0] == "--version") {
        std::printf("zevirez-pack %s\n", ZEVIREZ_VERSION);
        return 0;
    }
    if (args[0] == "--info") {
        if (args.size() != 2)
            return usage_error("--info takes exactly one package file");
        return pack_info(args[1]);
    }
    // Any other leading dash is rejected, so an output path cannot begin with '-'.
    if (args[0].starts_with("-"))
        return usage_error("unknown option " + args[0]);
    if (args.size() < 2)
        return usage_error("no sections given for " + args[0]);

    std::vector<SectionInput> sections;
    for (size_t i = 1; i < args.size(); ++i) {
        const size_t equals = args[i].find('=');
        // The split is at the first '=', so "micr=a=b.hex" gives tag micr and file a=b.hex.
        // "micr=" is rejected here, and "=x" is rejected by known_tag for its empty tag.
        if (equals == std::string::npos || equals + 1 == args[i].size())
            return usage_error("expected TAG=FILE, got '" + args[i] + "'");
        SectionInput section{args[i].substr(0, equals), args[i].substr(equals + 1)};
        if (!known_tag(section.tag))
            return usage_error("a tag is micr or slav, got '" + section.tag + "'");
        sections.push_back(section);
    }
    // Sections keep their argument order, and nothing here rejects the same tag given twice.
    return pack_write(args[0], sections);
}
