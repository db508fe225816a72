#pragma once

#include "base/command_result.h"

// Writes the raw FPGA image file into the configuration flash.
CommandResult fpgaflash(const char* path);
// Reads the whole configuration flash into the file.
CommandResult epcsdump(const char* path);
