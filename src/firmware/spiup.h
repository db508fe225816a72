#pragma once

struct FlashLoad;
// Programs the slave processor over the USB slave link with firmware
// hex_load has loaded. True when programmed, false after a failure message.
bool spiup_program(FlashLoad& load);

// Whether the link reaches the slave processor; a refusal line when not.
bool spiup_link_fits();
