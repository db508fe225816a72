#pragma once

// The whole program: `zevirez <command> <target> [file]`. Returns the exit status.
int run(int argc, char** argv);
