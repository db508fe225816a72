// zevirez-sim: the controller's bootloader on <address>:16161, for trying the
// tool without hardware.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "controller.h"
#include "udp_server.h"

namespace {
void usage(std::FILE* to)
{
    std::fprintf(to,
                 "Usage: zevirez-sim [options] [ADDRESS]\n"
                 "Serves a simulated controller on ADDRESS:16161 (default 127.0.0.1) until interrupted.\n"
                 "  --bootloader   start in bootloader mode instead of application mode\n"
                 "  --quiet        no log line per request\n"
                 "  --help         this text\n");
}
} // namespace

int main(int argc, char** argv)
{
    std::string address = "127.0.0.1";
    sim::Controller controller;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help") {
            usage(stdout);
            return 0;
        } else if (arg == "--bootloader") {
            controller.mode = sim::Controller::Mode::bootloader;
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "zevirez-sim: unknown option '%s'\n", arg.c_str());
            usage(stderr);
            return 2;
        } else {
            address = arg;
        }
    }
    if (!quiet)
        controller.log = [](const std::string& line) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        };

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    sim::UdpServer server(controller);
    if (!server.start(address)) {
        std::fprintf(stderr, "zevirez-sim: cannot serve on %s:16161: %s\n", address.c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::printf("zevirez-sim: serving on %s:16161 in %s mode\n", address.c_str(),
                controller.mode == sim::Controller::Mode::bootloader ? "bootloader" : "application");
    std::fflush(stdout);
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.stop();
    return 0;
}
