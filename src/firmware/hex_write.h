#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A flash image as Intel HEX text that hex_load reads back unchanged: data
// records of 16 bytes, an extended segment address record (type 02, which
// every loader of this controller family reads) before each 64 KiB, and the
// end-of-file record. `size` is a multiple of 16.
std::string hex_write(const uint8_t* image, size_t size);
