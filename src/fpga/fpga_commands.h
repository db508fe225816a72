#pragma once

#include "base/command_result.h"

// Writes the raw FPGA image file into the configuration flash.
CommandResult fpgaflash(const char* path);
// Reads the whole configuration flash into the file.
CommandResult epcsdump(const char* path);
// Compares the configuration flash over the image's length with the raw FPGA
// image file: ok identical, failed differs, undecided could not tell.
CommandResult verify_rpd(const char* path);
