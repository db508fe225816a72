#pragma once

// A throw-away Linux guest under QEMU for tests that need a real kernel: the
// installed Debian kernel, an initramfs put together here, one boot whose
// serial console is the result.
//
//   Initramfs root;
//   root.add_program("/bin/zevirez", tool_path()); // with its shared libraries
//   root.add_text("/init", script, 0755);
//   root.write(dir.file("initrd"));
//   BootResult boot = boot_guest({.kernel = vmlinux, .initrd = ..., .time_limit_s = 300});

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace guest {

struct GuestKernel {
    std::string version;     // "6.1.0-58-amd64"
    std::string image;       // the compressed boot image in /boot
    std::string modules_dir; // /lib/modules/<version>
};

// The newest installed kernel whose modules are installed too; nullopt with
// the reason in `why`.
std::optional<GuestKernel> find_kernel(std::string& why);

// The uncompressed kernel inside a compressed boot image (bzImage), written
// to `out`: TCG boots it several times faster than it decompresses it.
bool extract_vmlinux(const std::string& image, const std::string& out, std::string& why);

// The files of the named modules and of everything they depend on, in an
// order that can be loaded one after the other. Names as in lsmod ("hid_generic"
// and "hid-generic" are the same module).
std::optional<std::vector<std::string>> module_files(const std::string& modules_dir,
                                                     const std::vector<std::string>& names,
                                                     std::string& why);

// Module file contents ready for insmod: compressed modules are unpacked.
std::optional<std::string> module_bytes(const std::string& file, std::string& why);

// An initramfs image (newc cpio, uncompressed) built in memory.
class Initramfs {
public:
    void add_directory(const std::string& path);
    void add_text(const std::string& path, const std::string& bytes, uint32_t mode = 0644);
    bool add_host_file(const std::string& path, const std::string& host_path, uint32_t mode,
                       std::string& why);
    // A host program and every shared library it loads, at their host paths.
    bool add_program(const std::string& path, const std::string& host_path, std::string& why);
    // The directories that hold the shared libraries added so far.
    std::vector<std::string> library_directories() const;
    bool write(const std::string& file, std::string& why) const;

private:
    struct Entry {
        uint32_t mode;
        std::string bytes;
    };
    void add_parents(const std::string& path);
    std::map<std::string, Entry> entries_; // sorted: parents come before children
    std::vector<std::string> library_dirs_;
};

struct BootSettings {
    std::string qemu = "qemu-system-x86_64";
    std::string kernel;
    std::string initrd;
    std::string append = "console=ttyS0 quiet loglevel=1 panic=-1";
    std::string console_file; // where the serial console is written
    int memory_mb = 512;
    int time_limit_s = 300;
};

struct BootResult {
    bool timed_out = false;
    int status = -1;      // QEMU's exit status
    std::string console;  // serial output, carriage returns removed
    std::string qemu_messages;
    double seconds = 0;
};

// Boots with software emulation (-accel tcg) and no display; QEMU ends when
// the guest powers off, at a kernel panic, or at the time limit.
BootResult boot_guest(const BootSettings& settings);

// Why QEMU cannot run here at all, or empty when it can.
std::string qemu_unavailable(const std::string& qemu);

} // namespace guest
