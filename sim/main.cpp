// zevirez-sim: the controller's bootloader on <address>:16161, for trying the
// tool without hardware.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "controller.h"
#include "faults.h"
#include "sim_options.h"
#include "state_files.h"
#include "udp_server.h"
#include "uhid_server.h"

namespace {

void print_line(const std::string& line)
{
    // One write per line: the serving thread and the main thread both print.
    const std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    // Flushing after each line makes it appear at once even when stdout is a pipe or a file.
    std::fflush(stdout);
}

std::string describe_faults(const sim::FaultSettings& f)
{
    char text[200];
    std::snprintf(text, sizeof text,
                  "drop %g, duplicate %g, reorder %g, corrupt %g, delay up to %d ms, seed %llu",
                  f.drop, f.duplicate, f.reorder, f.corrupt, f.delay_ms,
                  static_cast<unsigned long long>(f.seed));
    std::string described = text;
    if (f.duplicate > 0 && f.copy_after_ms > 0)
        described += ", copies " + std::to_string(f.copy_after_ms) + " ms after";
    if (f.late > 0)
        described += ", late " + std::to_string(f.late) + " by " + std::to_string(f.late_by_ms) + " ms";
    return described;
}

} // namespace

int main(int argc, char** argv)
{
    std::string error;
    std::optional<sim::SimOptions> parsed =
        sim::parse_sim_options(std::vector<std::string>(argv + 1, argv + argc), error);
    // Bad options end with status 2, --help with 0, and a failure to start serving with 1.
    if (!parsed) {
        std::fprintf(stderr, "zevirez-sim: %s\nTry 'zevirez-sim --help' for the options.\n",
                     error.c_str());
        return 2;
    }
    sim::SimOptions& options = *parsed;
    if (options.help) {
        std::fputs(sim::sim_usage().c_str(), stdout);
        return 0;
    }

    // Blocked before any thread starts, so that only sigwait below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    sim::Controller controller;
    // The model keeps its default mode unless --bootloader was given; flipped hands it the --flip
    // addresses.
    if (options.bootloader)
        controller.mode = sim::Controller::Mode::bootloader;
    controller.flipped = options.flips;

    sim::StateFiles state;
    if (!options.state_directory.empty()) {
        // Write errors of the state files reach stderr through this callback.
        state.on_write_error = [](const std::string& line) {
            std::fprintf(stderr, "zevirez-sim: %s\n", line.c_str());
        };
        // A state directory that cannot be opened ends the run with status 1 before anything is
        // served.
        if (!state.open(options.state_directory, controller, error)) {
            std::fprintf(stderr, "zevirez-sim: %s\n", error.c_str());
            return 1;
        }
    }

    // Without --seed the seed is built from two random_device draws, as the high and low 32 bits;
    // it is printed with the fault summary below so that the run can be repeated.
    if (options.faults.any() && !options.seed_given)
        options.faults.seed = (uint64_t(std::random_device{}()) << 32) | std::random_device{}();

    // The model and the faults each say their part; the serving thread joins
    // them into one line per request once the request has been dealt with.
    std::string model_part, fault_part;
    // Joins parts with "; ", so the first part carries no separator.
    const auto append = [](std::string& to, const std::string& text) {
        to += (to.empty() ? "" : "; ") + text;
    };
    // faults stays empty without fault options; the wrappers below test it and then pass the
    // model's reply on unchanged.
    sim::Script faults;
    if (options.faults.any())
        faults = sim::fault_script(options.faults, [&](const std::string& text) {
            append(fault_part, text);
        });
    // script is built in layers: the faults alone, then the per-request printer around them unless
    // --quiet, then the request counter around whatever is there.
    sim::Script script = faults;
    if (!options.quiet) {
        controller.log = [&](const std::string& line) { append(model_part, line); };
        script = [&](const std::vector<uint8_t>& request,
                     const std::optional<std::vector<uint8_t>>& reply, int index) {
            std::vector<sim::Outgoing> out;
            if (faults)
                out = faults(request, reply, index);
            else if (reply)
                out.push_back({*reply});
            // A request that left no log line still gets one, naming its size, so every request
            // shows in the output.
            std::string line = model_part;
            if (line.empty())
                line = "ignored a request of " + std::to_string(request.size()) + " bytes";
            if (!fault_part.empty())
                line += " [" + fault_part + "]";
            print_line(line);
            // Cleared after printing so that the next request's notes start empty.
            model_part.clear();
            fault_part.clear();
            return out;
        };
    }
    // What a run cost in datagrams.
    size_t requests_seen = 0;
    // inner is captured by value because script itself is reassigned here; capturing it by
    // reference would make the counter call itself.
    script = [&, inner = script](const std::vector<uint8_t>& request,
                                 const std::optional<std::vector<uint8_t>>& reply, int index) {
        // Counts every request, also with --quiet, where inner may be empty.
        ++requests_seen;
        if (inner)
            return inner(request, reply, index);
        // With no faults and --quiet, the model's reply goes out as it is, or nothing goes out
        // when the model gave none.
        std::vector<sim::Outgoing> out;
        if (reply)
            out.push_back({*reply});
        return out;
    };
    sim::UdpServer server(controller);
    server.keep_requests(false);
    server.set_script(script);

    if (!options.state_directory.empty())
        print_line("zevirez-sim: flash kept in " + options.state_directory);
    if (options.faults.any())
        print_line("zevirez-sim: faults: " + describe_faults(options.faults));
    for (uint32_t address : options.flips) {
        char text[64];
        std::snprintf(text, sizeof text, "zevirez-sim: the flash byte at 0x%x does not hold",
                      unsigned(address));
        print_line(text);
    }
    // In USB mode the UDP server never starts; serve_uhid gets the same script and stop signals,
    // and its result becomes the exit status.
    if (options.usb)
        return sim::serve_uhid(controller, {.application_name = options.usb_name,
                                                .location = options.usb_location}, script,
                               stop_signals, print_line, [](const std::string& line) {
                                   std::fprintf(stderr, "zevirez-sim: %s\n", line.c_str());
                               });
    if (!server.start(options.address)) {
        const int reason = errno;
        std::fprintf(stderr, "zevirez-sim: cannot serve on %s:16161: %s\n", options.address.c_str(),
                     std::strerror(reason));
        // The port is fixed at 16161, so only the address can be changed to get around a taken
        // port.
        if (reason == EADDRINUSE)
            std::fprintf(stderr, "zevirez-sim: another program holds that port; any other "
                                 "address of 127.0.0.0/8 serves as well\n");
        return 1;
    }
    print_line(std::string("zevirez-sim: serving on ") + options.address + ":16161 in " +
               (options.bootloader ? "bootloader" : "application") + " mode");

    int signal_number = 0;
    // Waits for SIGINT or SIGTERM, blocked earlier so that they arrive here instead of ending the
    // process; the server is stopped before the count is printed, so the count is final.
    sigwait(&stop_signals, &signal_number);
    server.stop();
    print_line("zevirez-sim: " + std::to_string(requests_seen) + " requests received");
    print_line(std::string("zevirez-sim: stopped by ") +
               (signal_number == SIGINT ? "SIGINT" : "SIGTERM"));
    return 0;
}
