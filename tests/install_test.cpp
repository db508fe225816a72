// What the build installs: the Debian package run from where it unpacks, the
// man pages, the udev rule and the bash completion.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "sim_process.h"

using namespace testing_support;

namespace {

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A program by its name, looked for in PATH as a shell would.
std::string program(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return name;
}

TEST(Package, DebianPackageInstallsWhatRuns)
{
    TempDir dir;
    RunResult made = run_process({ZEVIREZ_CPACK, "--config", ZEVIREZ_CPACK_CONFIG, "-G", "DEB",
                                  "-B", dir.file("out")});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    std::vector<std::string> debs;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("out")))
        if (entry.path().extension() == ".deb")
            debs.push_back(entry.path());
    ASSERT_EQ(debs.size(), 1u) << made.out;
    const std::string deb = debs[0];

    RunResult depends = run_process({program("dpkg-deb"), "-f", deb, "Depends"});
    EXPECT_TRUE(contains(depends.out, "zlib1g")) << depends.out;
    EXPECT_TRUE(contains(depends.out, "libc6")) << depends.out;
    RunResult recommends = run_process({program("dpkg-deb"), "-f", deb, "Recommends"});
    EXPECT_TRUE(contains(recommends.out, "libcurl4")) << recommends.out;

    const std::string root = dir.file("root");
    RunResult unpacked = run_process({program("dpkg-deb"), "-x", deb, root});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    for (const char* file :
         {"usr/bin/zevirez", "usr/bin/zevirez-sim", "usr/bin/zevirez-pack",
          "usr/share/man/man1/zevirez.1.gz", "usr/share/man/man1/zevirez-sim.1.gz",
          "usr/share/man/man1/zevirez-pack.1.gz", "usr/share/bash-completion/completions/zevirez",
          "usr/lib/udev/rules.d/70-zevirez.rules", "usr/share/doc/zevirez/README.md",
          "usr/share/doc/zevirez/examples/vx1-main.hex",
          "usr/share/doc/zevirez/examples/vx1-release.zrp"})
        EXPECT_TRUE(std::filesystem::is_regular_file(root + "/" + file)) << file;
    const std::string bin = root + "/usr/bin/";
    const std::string examples = root + "/usr/share/doc/zevirez/examples/";

    // The usage text (its wording is not fixed here), and one command with
    // the installed tool against the installed simulator.
    RunResult usage = run_process({bin + "zevirez"});
    EXPECT_EQ(usage.status, 1);
    EXPECT_TRUE(contains(usage.out + usage.err, "Usage")) << usage.out << usage.err;
    SimProcess sim({"--quiet", "--bootloader"}, bin + "zevirez-sim");
    RunResult run = run_process({bin + "zevirez", "armupgrade", sim.address(), examples + "vx1-main.hex"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(contains(run.out, "Flash verified OK")) << run.out;
    RunResult info = run_process({bin + "zevirez-pack", "--info", examples + "vx1-release.zrp"});
    EXPECT_EQ(info.status, 0) << info.out;
}

// Every page renders without a warning of groff's and has the sections a
// reader looks for.
TEST(ManPages, RenderWithoutWarningsAndDocumentEveryCommand)
{
    for (const char* page : {"zevirez", "zevirez-sim", "zevirez-pack"}) {
        const std::string path = std::string(ZEVIREZ_MAN_DIR) + "/" + page + ".1";
        RunResult lint = run_process({program("groff"), "-ww", "-z", "-man", "-Tutf8", path});
        EXPECT_EQ(lint.status, 0) << page;
        EXPECT_EQ(lint.err, "") << page;
        RunResult text = run_process({program("groff"), "-man", "-Tascii", "-P-cbou", path});
        ASSERT_EQ(text.status, 0) << page;
        for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                                    "ENVIRONMENT", "FILES", "EXAMPLES", "SEE ALSO"})
            EXPECT_TRUE(contains(text.out, std::string("\n") + section + "\n")) << page << ": " << section;
        if (std::string(page) != "zevirez")
            continue;
        for (const char* item : {"ZEVIREZ_PLAIN", "TERM", "--list", "--version", "usb:", "255"})
            EXPECT_TRUE(contains(text.out, item)) << item;
    }
}

// The long options a text names: "--word" wherever it stands, but not the
// "--option=value" of a general remark.
std::set<std::string> long_options(const std::string& text)
{
    const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    std::set<std::string> found;
    for (size_t i = 0; i + 2 < text.size(); ++i) {
        if (text.compare(i, 2, "--") != 0 || !lower(text[i + 2]))
            continue;
        size_t end = i + 2;
        while (end < text.size() && (lower(text[end]) || text[end] == '-'))
            ++end;
        if (text[end - 1] != '-' && (end == text.size() || text[end] != '='))
            found.insert(text.substr(i, end - i));
        i = end - 1;
    }
    return found;
}

// The terms of a rendered page's section: lines at the first indentation
// whose next line, the description, stands further in (a paragraph's next
// line does not).
std::string section_terms(const std::string& page, const std::string& section,
                          const std::string& next_section)
{
    const size_t from = page.find("\n" + section + "\n");
    const size_t to = page.find("\n" + next_section + "\n");
    if (from >= to)
        return "";
    std::string terms;
    std::istringstream lines(page.substr(from, to - from));
    std::string line;
    for (std::string next; std::getline(lines, next); line = next)
        if (line.rfind("       ", 0) == 0 && line[7] != ' ' && next.rfind("        ", 0) == 0)
            terms += line + "\n";
    return terms;
}

std::string rendered_page(const char* page)
{
    const std::string path = std::string(ZEVIREZ_MAN_DIR) + "/" + page + ".1";
    const RunResult text = run_process({program("groff"), "-man", "-Tascii", "-P-cbou", path});
    EXPECT_EQ(text.status, 0) << page;
    return text.out;
}

// The first words of the lines, in order.
std::vector<std::string> first_words(const std::string& lines)
{
    std::vector<std::string> words;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        if (std::string word; fields >> word)
            words.push_back(word);
    }
    return words;
}

// zevirez(1) documents each command the usage lists, and no other.
TEST(ManPages, CommandsAreThoseOfHelp)
{
    const RunResult help = run_process({tool_path(), "--help"});
    ASSERT_EQ(help.status, 0);
    // The usage's command lines: two blanks, then the word.
    std::string usage_commands;
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("  ", 0) == 0 && line.size() > 2 && line[2] != ' ')
            usage_commands += line + "\n";
    std::vector<std::string> in_usage = first_words(usage_commands);
    std::vector<std::string> in_page = first_words(
        section_terms(rendered_page("zevirez"), "COMMANDS", "OPTIONS"));
    ASSERT_EQ(in_usage.size(), 13u) << help.out;
    std::sort(in_usage.begin(), in_usage.end());
    std::sort(in_page.begin(), in_page.end());
    EXPECT_EQ(in_page, in_usage);
}

// Each program's --help and its man page's OPTIONS (the terms, not their
// descriptions) name the same long options.
TEST(ManPages, OptionsAreThoseOfHelp)
{
    const struct {
        const char* page;
        std::string program;
    } programs[] = {
        {"zevirez", tool_path()}, {"zevirez-sim", sim_path()}, {"zevirez-pack", pack_path()}};
    for (const auto& p : programs) {
        const RunResult help = run_process({p.program, "--help"});
        ASSERT_EQ(help.status, 0) << p.page;
        const std::string terms = section_terms(rendered_page(p.page), "OPTIONS", "EXIT STATUS");
        ASSERT_NE(terms, "") << p.page;
        EXPECT_EQ(long_options(terms), long_options(help.out + help.err)) << p.page;
    }
}

// udev reads the rule without a complaint. This udev has no checker of its
// own: `udevadm test` of some device reads every rules file, and in a mount
// namespace of the test's own the rules directory holds the rule alone and
// udev's database is a scratch one, on a /run of its own (a machine whose udev
// daemon never ran has no /run/udev). A broken copy shows that complaints are
// seen. A hidraw device to match is not to be had here.
TEST(UdevRule, ReadWithoutComplaint)
{
    if (geteuid() != 0 || run_process({program("unshare"), "--mount", "true"}).status != 0)
        GTEST_SKIP() << "needs root and mount namespaces";
    const std::vector<unsigned char> rule = read_file(source_dir() + "/dist/70-zevirez.rules");
    const std::string rule_text(rule.begin(), rule.end());
    struct Case {
        const char* name;
        std::string text;
        bool complaints;
    };
    const Case cases[] = {
        {"the rule", rule_text, false},
        {"a broken copy", rule_text + "SUBSYSTEM==\"hidraw\", ATTRZ{x}==\"y\"\n", true},
    };
    for (const Case& c : cases) {
        TempDir rules;
        write_file(rules.file("70-zevirez.rules"), c.text);
        RunResult r = run_process(
            {program("unshare"), "--mount", "sh", "-c",
             "mount -t tmpfs none /run && mkdir /run/udev && "
             "mount --bind \"$1\" /etc/udev/rules.d && "
             "exec udevadm test --action=add /sys/class/net/lo",
             "sh", rules.path()});
        ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
        const std::string all = r.out + r.err;
        EXPECT_TRUE(contains(all, "Reading rules file: /etc/udev/rules.d/70-zevirez.rules")) << c.name;
        EXPECT_EQ(contains(all, "\n/etc/udev/rules.d/70-zevirez.rules:"), c.complaints)
            << c.name << "\n" << all;
    }
}

// The completion, through bash-completion as an interactive shell loads it,
// with the words split as bash splits them (":" is a word of its own). The
// product names come from a program that prints the agreed `--list` lines.
TEST(Completion, WordsTargetsAndFiles)
{
    const std::string library = "/usr/share/bash-completion/bash_completion";
    if (!std::filesystem::exists(library))
        GTEST_SKIP() << "bash-completion is not installed";
    TempDir dir;
    const std::string lister = dir.file("zevirez");
    write_file(lister,
               std::string("#!/bin/sh\n[ \"$1\" = --list ] || exit 1\n"
                           "echo '  [0] \"Ulvark VX1\" at unknown location, /dev/hidraw3, input 64 / "
                           "output 64 bytes, accessible'\n"
                           "echo '  [1] \"UlvarkBootLoader\" at usb-0000:00:14.0-2, /dev/hidraw5, "
                           "input 64 / output 64 bytes, not accessible (permission denied)'\n"
                           "echo 'usb would choose [0]'\n"
                           "echo 'Network controllers cannot be listed \"here\"'\n"));
    chmod(lister.c_str(), 0755);
    std::filesystem::create_directory(dir.file("fw"));
    std::filesystem::create_directory(dir.file("fw/sub"));
    for (const char* name : {"a.hex", "b.zrp", "c.rpd", "d.bin"})
        write_file(dir.file("fw/") + name, std::string());

    const std::string driver = R"(source "$1"; source "$2"; line=$3
COMP_WORDS=()
for w in $line; do
  while [[ $w == *:* ]]; do COMP_WORDS+=("${w%%:*}" ":"); w=${w#*:}; done
  [[ -n $w ]] && COMP_WORDS+=("$w")
done
[[ $line == *" " || $line == *: ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE=$line; COMP_POINT=${#line}
_zevirez
printf '%s|' "${COMPREPLY[@]}")";
    struct Case {
        std::string line;
        std::string expected; // the candidates, each followed by "|"
    };
    const Case cases[] = {
        {"zevirez ", "pack|unpack|upgrade|recover|startloader|configure|armupgrade|spiupgrade|"
                     "reboot|epcsdump|fpgaflash|armdump|verify|--help|--version|--list|"},
        {"zevirez fpga", "fpgaflash|"},
        {"zevirez armupgrade u", "usb|usb:|"},
        // What bash puts after "usb:"; the space escaped.
        {"zevirez armupgrade usb:", "Ulvark\\ VX1|UlvarkBootLoader|"},
        {"zevirez upgrade usb:UlvarkB", "UlvarkBootLoader|"},
        {"zevirez armupgrade usb fw/", "fw/a.hex|fw/sub|"},
        {"zevirez spiupgrade usb fw/", "fw/a.hex|fw/sub|"},
        {"zevirez upgrade 10.0.0.1 fw/", "fw/b.zrp|fw/sub|"},
        {"zevirez fpgaflash usb fw/", "fw/c.rpd|fw/sub|"},
        {"zevirez verify usb fw/", "fw/c.rpd|fw/b.zrp|fw/a.hex|fw/sub|"},
        {"zevirez reboot usb fw/", "|"},
    };
    for (const Case& c : cases) {
        // The command word is the lister, by its path.
        const std::string line = dir.path() + "/" + c.line;
        RunResult r = run_process({program("bash"), "-c", driver, "bash", library,
                                   source_dir() + "/dist/zevirez.bash", line},
                                  dir.path());
        EXPECT_EQ(r.status, 0) << c.line << "\n" << r.err;
        EXPECT_EQ(r.out, c.expected) << c.line;
    }
    // The dumps take any file.
    for (const char* command : {"epcsdump", "armdump"}) {
        RunResult r = run_process({program("bash"), "-c", driver, "bash", library,
                                   source_dir() + "/dist/zevirez.bash",
                                   dir.path() + "/zevirez " + command + " usb fw/"},
                                  dir.path());
        for (const char* name : {"fw/a.hex|", "fw/b.zrp|", "fw/c.rpd|", "fw/d.bin|", "fw/sub|"})
            EXPECT_TRUE(contains(r.out, name)) << command << " " << name << "\n" << r.out;
    }
}

} // namespace
