#include "base/console.h"
#include "base/process_guard.h"
#include "cli/run.h"

int main(int argc, char** argv)
{
    process_guard_start();
    console_start();
    return run(argc, argv);
}
