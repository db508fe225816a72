/*
 * Helpers that prepare a test guest VM on the host: they pick the newest installed kernel, pull an
 * uncompressed ELF kernel out of its boot image, resolve kernel modules with their dependencies,
 * pack files into an in-memory archive, and boot QEMU. External decompressors and the shell are
 * run through run_process, and every fallible step reports failure through a returned false or
 * nullopt and a `why` string. An Initramfs collects entries through its add methods and only
 * produces bytes when write is called, so all files and libraries must be added before writing.
 */
#include "guest_vm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "process.h"

namespace fs = std::filesystem;
using testing_support::run_process;

namespace guest {

namespace {

// Reads the whole file as raw bytes; nullopt only when the file cannot be opened.
std::optional<std::string> slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The program's full path when it is on PATH (or is a path itself).
std::string on_path(const std::string& program)
{
    // A name containing a slash is checked as given and never searched for; "" means not found or
    // not executable.
    if (program.find('/') != std::string::npos)
        return access(program.c_str(), X_OK) == 0 ? program : "";
    const char* path = std::getenv("PATH");
    // With PATH unset the search falls back to /usr/bin then /bin; empty PATH elements are skipped
    // below.
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/" + program;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// Wraps text in single quotes and turns each embedded quote into '\'' so the shell sees it
// literally, e.g. a'b becomes 'a'\''b'.
std::string shell_quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs `command` < input > output through the shell.
bool filter_file(const std::string& command, const std::string& input, const std::string& output)
{
    // Only the file names are quoted; `command` is inserted as shell text, so it may carry its own
    // arguments. Success means the shell exited with status 0.
    const auto result = run_process(
        {"/bin/sh", "-c", command + " < " + shell_quote(input) + " > " + shell_quote(output)});
    return result.status == 0;
}

// One entry per recognised format: the leading bytes that mark a stream of that format and a shell
// command that decompresses it.
struct Compression {
    std::string magic;
    std::string command; // decompresses standard input to standard output
};

const std::vector<Compression>& compressions()
{
    static const std::vector<Compression> table = {
        {std::string("\xFD" "7zXZ\0", 6), "xz -dc --single-stream"},
        {std::string("\x1F\x8B\x08", 3), "gzip -dc"},
        {std::string("\x28\xB5\x2F\xFD", 4), "zstd -dcq"},
        {std::string("\x5D\x00\x00", 3), "xz -dc --format=lzma --single-stream"},
        {std::string("BZh", 3), "bzip2 -dc"},
        {std::string("\x02\x21\x4C\x18", 4), "lz4 -dc"},
    };
    return table;
}

// Needs more than the four signature bytes, so a four-byte input is not counted as ELF.
bool is_elf(const std::string& bytes) { return bytes.size() > 4 && bytes.compare(0, 4, "\x7F" "ELF") == 0; }

// "kernel/drivers/hid/hid-generic.ko.xz" -> "hid_generic"
std::string module_name(const std::string& file)
{
    std::string name = fs::path(file).filename().string();
    // Everything from the first dot is dropped, so both "x.ko" and "x.ko.xz" give "x".
    name = name.substr(0, name.find('.'));
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// Appends exactly eight uppercase, zero-padded hex digits, e.g. 493 gives "000001ED"; the ninth
// byte holds snprintf's terminator.
void append_hex8(std::string& out, uint32_t value)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    out += text;
}

} // namespace

std::optional<GuestKernel> find_kernel(std::string& why)
{
    std::optional<GuestKernel> best;
    std::error_code error;
    // An unreadable /boot leaves `error` set and the loop empty, which ends in the "no kernel"
    // message below.
    for (const fs::directory_entry& entry : fs::directory_iterator("/boot", error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("vmlinuz-", 0) != 0)
            continue;
        // The 8 characters skipped are "vmlinuz-", so "vmlinuz-6.1.0-18-amd64" yields version
        // "6.1.0-18-amd64" and modules under /lib/modules/6.1.0-18-amd64.
        GuestKernel kernel{name.substr(8), entry.path().string(), "/lib/modules/" + name.substr(8)};
        if (!fs::exists(kernel.modules_dir + "/modules.dep"))
            continue;
        // strverscmp compares digit runs numerically, so "6.10" beats "6.9"; on a tie the first
        // kernel found is kept.
        if (!best || strverscmp(kernel.version.c_str(), best->version.c_str()) > 0)
            best = kernel;
    }
    if (!best)
        why = "no kernel in /boot with its modules in /lib/modules (linux-image-amd64 installs one)";
    return best;
}

bool extract_vmlinux(const std::string& image, const std::string& out, std::string& why)
{
    const std::optional<std::string> bytes = slurp(image);
    if (!bytes) {
        why = "cannot read " + image;
        return false;
    }
    if (is_elf(*bytes)) {
        std::ofstream(out, std::ios::binary) << *bytes;
        return true;
    }
    // The compressed kernel follows the real-mode setup code; the first offset
    // where a known format decompresses into an ELF file is the one.
    std::vector<std::pair<size_t, const Compression*>> candidates;
    for (const Compression& format : compressions()) {
        size_t at = 0;
        // At most four occurrences of each signature are tried, since the bytes can also appear by
        // chance inside the image.
        for (int found = 0; found < 4; ++found) {
            at = bytes->find(format.magic, at);
            if (at == std::string::npos)
                break;
            candidates.emplace_back(at, &format);
            ++at;
        }
    }
    // Sorting by offset makes the earliest candidate win, whatever its format.
    std::sort(candidates.begin(), candidates.end());
    const std::string payload = out + ".payload";
    for (const auto& [offset, format] : candidates) {
        std::ofstream(payload, std::ios::binary) << bytes->substr(offset);
        // The tools complain about the data after the stream; the output decides.
        filter_file(format->command, payload, out);
        const std::optional<std::string> result = slurp(out);
        // Beyond being ELF, the output must exceed 1 MiB (1048576 bytes), so a small ELF decoded
        // from a stray match is rejected. A failed attempt can leave bytes in `out`; the next
        // candidate overwrites them.
        if (result && is_elf(*result) && result->size() > (1u << 20)) {
            fs::remove(payload);
            return true;
        }
    }
    fs::remove(payload);
    why = "no compressed kernel found in " + image + " (or its decompressor is missing)";
    return false;
}

std::optional<std::vector<std::string>> module_files(const std::string& modules_dir,
                                                     const std::vector<std::string>& names,
                                                     std::string& why)
{
    std::ifstream dep(modules_dir + "/modules.dep");
    if (!dep) {
        why = "cannot read " + modules_dir + "/modules.dep";
        return std::nullopt;
    }
    std::map<std::string, std::pair<std::string, std::vector<std::string>>> table;
    std::string line;
    // Each line reads "path: needed-path needed-path ...", and the table maps a module's name to
    // its full path and the names it needs.
    while (std::getline(dep, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::vector<std::string> needs;
        std::stringstream rest(line.substr(colon + 1));
        std::string file;
        while (rest >> file)
            needs.push_back(module_name(file));
        table[module_name(line.substr(0, colon))] = {modules_dir + "/" + line.substr(0, colon), needs};
    }

    std::vector<std::string> order;
    std::set<std::string> placed;
    // Every entry lists all it needs, so depth-first placement suffices.
    auto place = [&](auto&& self, const std::string& name) -> bool {
        if (placed.count(name))
            return true;
        const auto found = table.find(name);
        if (found == table.end()) {
            why = "module " + name + " is not in " + modules_dir + "/modules.dep";
            return false;
        }
        // Marking a module before visiting its needs keeps a cycle from recursing forever and
        // places each module once, even if named twice.
        placed.insert(name);
        for (const std::string& need : found->second.second)
            if (!self(self, need))
                return false;
        // Pushed after its needs, so the list is in load order: if hid_generic needs hid, hid's
        // file comes first.
        order.push_back(found->second.first);
        return true;
    };
    for (std::string name : names) {
        // Callers may write dashes; table keys use underscores, as module_name produces.
        std::replace(name.begin(), name.end(), '-', '_');
        if (!place(place, name))
            return std::nullopt;
    }
    return order;
}

std::optional<std::string> module_bytes(const std::string& file, std::string& why)
{
    const std::string extension = fs::path(file).extension().string();
    if (extension == ".ko") {
        std::optional<std::string> bytes = slurp(file);
        if (!bytes)
            why = "cannot read " + file;
        return bytes;
    }
    // Only .ko, .xz, .zst and .gz files are handled; any other extension fails as "cannot unpack".
    const std::map<std::string, std::string> tools = {
        {".xz", "xz -dc"}, {".zst", "zstd -dcq"}, {".gz", "gzip -dc"}};
    const auto tool = tools.find(extension);
    // The temporary name is the stem plus the process id, e.g. "hid.ko.xz" unpacks to
    // "<tmp>/hid.ko.1234".
    const std::string unpacked = (fs::temp_directory_path() / fs::path(file).stem()).string() +
                                 "." + std::to_string(getpid());
    if (tool == tools.end() || !filter_file(tool->second, file, unpacked)) {
        why = "cannot unpack " + file;
        return std::nullopt;
    }
    std::optional<std::string> bytes = slurp(unpacked);
    fs::remove(unpacked);
    return bytes;
}

void Initramfs::add_parents(const std::string& path)
{
    // Adds each ancestor as a 0755 directory, stopping before "/" and on relative paths before the
    // empty path; emplace leaves any existing entry unchanged.
    for (fs::path parent = fs::path(path).parent_path(); parent != "/" && !parent.empty();
         parent = parent.parent_path())
        entries_.emplace(parent.string(), Entry{S_IFDIR | 0755, ""});
}

void Initramfs::add_directory(const std::string& path)
{
    // Appending a dummy child makes the directory itself one of the added parents.
    add_parents(path + "/x");
}

void Initramfs::add_text(const std::string& path, const std::string& bytes, uint32_t mode)
{
    add_parents(path);
    // Assignment replaces any earlier entry at this path, including a directory.
    entries_[path] = Entry{S_IFREG | mode, bytes};
}

bool Initramfs::add_host_file(const std::string& path, const std::string& host_path, uint32_t mode,
                              std::string& why)
{
    std::optional<std::string> bytes = slurp(host_path);
    if (!bytes) {
        why = "cannot read " + host_path;
        return false;
    }
    add_text(path, *bytes, mode);
    return true;
}

bool Initramfs::add_program(const std::string& path, const std::string& host_path, std::string& why)
{
    if (!add_host_file(path, host_path, 0755, why))
        return false;
    // ldd fails for static programs, which need nothing more.
    const auto ldd = run_process({"/usr/bin/ldd", host_path});
    if (ldd.status != 0)
        return true;
    std::stringstream lines(ldd.out);
    std::string line;
    while (std::getline(lines, line)) {
        // "libz.so.1 => /lib/x86_64-linux-gnu/libz.so.1 (0x...)" or "/lib64/ld-linux-x86-64.so.2 (0x...)"
        std::stringstream words(line);
        std::string first, second, third;
        words >> first >> second >> third;
        // A "name => path" line gives the path as the third word; otherwise the first word is
        // used. Lines such as "x => not found" or a vdso name give no absolute path and are
        // skipped.
        const std::string library = second == "=>" ? third : first;
        if (library.empty() || library[0] != '/')
            continue;
        if (entries_.count(library))
            continue;
        if (!add_host_file(library, library, 0755, why))
            return false;
        const std::string dir = fs::path(library).parent_path().string();
        // Each directory is recorded once, in the order its first library appeared.
        if (std::find(library_dirs_.begin(), library_dirs_.end(), dir) == library_dirs_.end())
            library_dirs_.push_back(dir);
    }
    return true;
}

std::vector<std::string> Initramfs::library_directories() const { return library_dirs_; }

bool Initramfs::write(const std::string& file, std::string& why) const
{
    std::string out;
    uint32_t inode = 1;
    auto pad = [&out] {
        while (out.size() % 4)
            out.push_back('\0');
    };
    // Each record is "070701" followed by 13 eight-digit hex fields: an increasing inode number,
    // the mode, a link count of 2 for directories and 1 otherwise, the data size and the name
    // length including its zero byte, the rest zero.
    auto record = [&](const std::string& name, uint32_t mode, const std::string& bytes) {
        out += "070701";
        for (uint32_t field : {inode++, mode, 0u, 0u, uint32_t(S_ISDIR(mode) ? 2 : 1), 0u,
                               uint32_t(bytes.size()), 0u, 0u, 0u, 0u,
                               uint32_t(name.size() + 1), 0u})
            append_hex8(out, field);
        out += name;
        out.push_back('\0');
        // Records start on four-byte boundaries, so padding the running total aligns the name and
        // data too: a 110-byte header plus "init" and its zero is 115 bytes, padded to 116.
        pad();
        out += bytes;
        pad();
    };
    for (const auto& [path, entry] : entries_)
        record(path.substr(1), entry.mode, entry.bytes); // names are relative to the root
    // The zero-mode trailer record marks the end of the archive and must come last.
    record("TRAILER!!!", 0, "");
    std::ofstream stream(file, std::ios::binary);
    stream << out;
    // The check covers both failing to open the file and failing to write the bytes.
    if (!stream) {
        why = "cannot write " + file;
        return false;
    }
    return true;
}

// Returns "" when the emulator is found and `--version` exits 0, otherwise a message saying which
// check failed.
std::string qemu_unavailable(const std::string& qemu)
{
    const std::string program = on_path(qemu);
    if (program.empty())
        return qemu + " is not installed (scripts/deps.sh installs qemu-system-x86)";
    const auto version = run_process({program, "--version"});
    if (version.status != 0)
        return qemu + " does not run here: " + version.err;
    return "";
}

BootResult boot_guest(const BootSettings& settings)
{
    BootResult result;
    const std::string program = on_path(settings.qemu);
    const std::string timeout = on_path("timeout");
    if (program.empty() || timeout.empty()) {
        result.qemu_messages = "qemu or timeout not found";
        return result;
    }
    // Removing the old console file keeps output from an earlier boot from being read as this
    // one's.
    fs::remove(settings.console_file);
    // The guest powers off when done; the time limit only catches a hung one.
    const auto run = run_process({timeout, "--kill-after=10", std::to_string(settings.time_limit_s),
                                  program, "-accel", "tcg", "-no-user-config", "-nographic",
                                  "-monitor", "none", "-serial", "file:" + settings.console_file,
                                  "-nic", "none", "-no-reboot", "-m",
                                  std::to_string(settings.memory_mb), "-kernel", settings.kernel,
                                  "-initrd", settings.initrd, "-append", settings.append});
    result.status = run.status;
    // Both statuses count as a time-out; the raw status is still kept in `status`.
    result.timed_out = run.status == 124 || run.status == 137;
    result.seconds = run.seconds;
    result.qemu_messages = run.out + run.err;
    // A guest that wrote nothing leaves no file, giving an empty console; carriage returns are
    // dropped so callers can match plain lines.
    std::string console = slurp(settings.console_file).value_or("");
    console.erase(std::remove(console.begin(), console.end(), '\r'), console.end());
    result.console = console;
    return result;
}

} // namespace guest
