#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Programs the main processor from Intel HEX: from `stream` when given, else
// from the `text_length` bytes of `text`. 0 on success, 1 after a failure
// message. A read-back that differs from the image ends the process (status 1).
int armup(std::FILE* stream, const uint8_t* text, size_t text_length);

struct FlashLoad;
// Programs firmware hex_load has already loaded (its image gets the boot
// vector checksum); as armup otherwise.
int armup_program(FlashLoad& load);
