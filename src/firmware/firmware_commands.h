#pragma once

#include "base/command_result.h"

// The firmware command runners, main processor and slave.
CommandResult armupgrade(const char* path);
CommandResult spiupgrade(const char* path);
// Reads the whole main flash into the file: Intel HEX for a .hex name, the
// raw bytes otherwise; written whole or not at all.
CommandResult armdump(const char* path);
// Compares what armupgrade of the Intel HEX file would write with the main
// flash: ok identical, failed differs, undecided could not tell.
CommandResult verify_hex(const char* path);
