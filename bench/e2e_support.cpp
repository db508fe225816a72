/*
 * Shared helpers for the end-to-end benchmarks. They parse options in pairs, create a scratch
 * directory holding full.hex generated with seed 1, read and write whole files, and take medians.
 * They also start a simulator on a loopback address derived from the process id, waiting for its
 * readiness line. Finally, they count a tool run's exchanges from its console text, so the result
 * can be compared with `command_exchanges`.
 */
#include "e2e_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "bench_data.h"
#include "firmware/hex_load.h"
#include "spawn.h"

namespace bench {

bool parse_pairs(int argc, char** argv,
                 const std::function<bool(const std::string& name, const std::string& value)>& take)
{
    // Arguments are consumed two at a time from argv[1]; a name with no value after it makes the
    // whole parse fail.
    for (int i = 1; i < argc; i += 2)
        if (i + 1 >= argc || !take(argv[i], argv[i + 1]))
            return false;
    return true;
}

std::string scratch_dir_with_full_hex()
{
    char dir_template[] = "/tmp/zevirez-bench-XXXXXX";
    // mkdtemp fills in the XXXXXX of the template in place, so `dir_template` then holds the real
    // path.
    if (!mkdtemp(dir_template)) {
        std::perror("mkdtemp");
        return "";
    }
    const std::string dir = dir_template;
    const std::string hex = intel_hex_text(firmware_bytes(kFlashImageSize, 1));
    write_bytes(dir + "/full.hex", hex.data(), hex.size());
    return dir;
}

void write_bytes(const std::string& path, const void* data, size_t size)
{
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), std::streamsize(size));
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as binary; a file that cannot be opened yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes the vector by value, so sorting leaves the caller's order intact. With an even count it
// averages the two middle values: {4, 1, 3, 2} sorts to 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Simulator start_simulator(const std::string& sim_path, int cpu, unsigned slot)
{
    const unsigned id = unsigned(getpid());
    // Tries up to 20 addresses before giving up with pid -1.
    for (unsigned attempt = 0; attempt < 20; ++attempt) {
        // The second octet is 100 + pid % 100, the third is pid bits 8-15, and the fourth lies in
        // 1..254, shifted by slot and attempt. For example, pid 12345, slot 0, attempt 0 gives
        // 127.145.48.154.
        const std::string address = "127." + std::to_string(100 + id % 100) + "." +
                                    std::to_string((id >> 8) & 0xFF) + "." +
                                    std::to_string(1 + (id + slot * 11 + attempt * 37) % 254);
        int ends[2];
        if (pipe(ends) != 0)
            break;
        const pid_t pid =
            start_process({sim_path, "--quiet", "--bootloader", address}, ends[1], cpu);
        // Closing the parent's write end lets the read loop see end of file if the simulator exits
        // without a full line.
        close(ends[1]);
        std::string said;
        char c;
        while (read(ends[0], &c, 1) == 1 && c != '\n')
            said += c;
        // Only a first line containing "serving on" counts as ready; otherwise the child is reaped
        // and the next address is tried.
        if (said.find("serving on") != std::string::npos) {
            // Nothing more comes until it stops; the pipe may close.
            close(ends[0]);
            return {pid, address};
        }
        close(ends[0]);
        waitpid(pid, nullptr, 0);
    }
    return {};
}

long counted_exchanges(Command command, const std::string& output)
{
    // A run counts only if it ends with its final line and printed neither an invalid reply nor a
    // timeout; otherwise the result is -1.
    const std::string last = command == Command::verify ? "Identical\n" : "Exiting\n";
    if (output.find("Got an invalid reply") != std::string::npos ||
        output.find("Timed out") != std::string::npos || output.size() < last.size() ||
        output.compare(output.size() - last.size(), last.size(), last) != 0)
        return -1;
    // Restarting the search at at + 1 counts every occurrence, overlapping ones included.
    const auto count = [&](const char* text) {
        long n = 0;
        for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
            ++n;
        return n;
    };
    const long start = count("Bootloader replied\n");
    switch (command) {
    case Command::armupgrade:
        return start + count("Returncode is 1\n") + count("Erasing bank");
    case Command::fpgaflash:
        // The read-back prints no line per read: a clean one reads the image once.
        return start + count("Returncode is 1\n") +
               count("FPGA flash verified OK\n") * long(2 * 1024 * 1024 / 1024);
    case Command::epcsdump:
        return start + count("Read 1024 bytes,") + count("Confirmed 1024 bytes,") +
               count("reading it again");
    case Command::armdump:
    case Command::verify:
        return start + count("Returncode is 1\n");
    }
    // Reached only for a value outside the listed enumerators.
    return -1;
}

} // namespace bench
