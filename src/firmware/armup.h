#pragma once

#include <cstdint>

// How main processor programming ended. `failed` follows a failure message (a
// bank whose read-back could not be read among them); `verify_bad` a bank read
// back twice that differed from the image, after which nothing more is
// printed. The values are the return codes that failure lines print.
enum class ArmupResult { programmed = 0, failed = 1, verify_bad = 2 };

struct FlashLoad;
// Programs the main processor with firmware hex_load has loaded (its image
// gets the boot vector checksum).
ArmupResult armup_program(FlashLoad& load);
