#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// What armup returns when a bank read back twice differed from the image: the
// run ends with status 1 and nothing more is printed.
constexpr int kArmupVerifyBad = 2;

// Programs the main processor from Intel HEX: from `stream` when given, else
// from the `text_length` bytes of `text`. 0 on success, 1 after a failure
// message (a bank whose read-back could not be read among them), or
// kArmupVerifyBad.
int armup(std::FILE* stream, const uint8_t* text, size_t text_length);

struct FlashLoad;
// Programs firmware hex_load has already loaded (its image gets the boot
// vector checksum); as armup otherwise.
int armup_program(FlashLoad& load);
