#include "cli/console.h"
#include "cli/run.h"

int main(int argc, char** argv)
{
    console_start();
    return run(argc, argv);
}
