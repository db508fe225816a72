/*
 * Prepares descriptors and signals, then the console, then runs the command line.
 */
#include "base/console.h"
#include "cli/process_start.h"
#include "cli/run.h"

int main(int argc, char** argv)
{
    process_start();
    console_start();
    return run(argc, argv);
}
