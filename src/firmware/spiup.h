#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Programs the slave processor over the USB slave link from Intel HEX: from
// `stream` when given, else from the `text_length` bytes of `text`.
// True when programmed, false after a failure message.
bool spiup(std::FILE* stream, const uint8_t* text, size_t text_length);

struct FlashLoad;
// Programs firmware hex_load has already loaded; as spiup otherwise.
bool spiup_program(FlashLoad& load);

// Whether the link reaches the slave processor; a refusal line when not.
bool spiup_link_fits();
