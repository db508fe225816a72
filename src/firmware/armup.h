#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// How main processor programming ended. `failed` follows a failure message (a
// bank whose read-back could not be read among them); `verify_bad` a bank read
// back twice that differed from the image, after which nothing more is
// printed. The values are the return codes that failure lines print.
enum class ArmupResult { programmed = 0, failed = 1, verify_bad = 2 };

// Programs the main processor from Intel HEX: from `stream` when given, else
// from the `text_length` bytes of `text`.
ArmupResult armup(std::FILE* stream, const uint8_t* text, size_t text_length);

struct FlashLoad;
// Programs firmware hex_load has already loaded (its image gets the boot
// vector checksum); as armup otherwise.
ArmupResult armup_program(FlashLoad& load);
