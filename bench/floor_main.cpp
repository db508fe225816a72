// The floor of the end-to-end benchmark as a process of its own, as lean as
// a client of the protocol can be: zevirez-bench-floor COMMAND ADDRESS.
#include <cstdio>

#include "floor_client.h"

int main(int argc, char** argv)
{
    bench::Command command;
    if (argc != 3 || !bench::parse_command(argv[1], command)) {
        std::fprintf(stderr, "usage: zevirez-bench-floor armupgrade|fpgaflash|epcsdump|armdump|verify ADDRESS\n");
        return 2;
    }
    return bench::run_floor(command, argv[2]);
}
