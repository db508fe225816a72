#pragma once

// Writes the raw FPGA image file into the configuration flash.
int fpgaflash(const char* path);
// Reads the whole configuration flash into the file.
int epcsdump(const char* path);
