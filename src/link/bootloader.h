#pragma once

// Asks the controller to run its bootloader and waits for the confirmation.
// True when the bootloader is confirmed.
bool bootloader_start();

// bootloader_start, with "Error starting boot loader" when it fails; true
// when confirmed.
bool bootloader_start_reported();

// What the run's bootloader starts came to; the front end's hints use it.
enum class BootloaderState { not_tried, confirmed, not_confirmed };
BootloaderState bootloader_state();

// The network form (six attempts, 3 s each).
bool bootloader_start_network();

// Asks the controller to leave its bootloader and restart ("RB"); the reply,
// if any, is not awaited beyond the exchange's own. True when it answered
// (on USB: when the exchange went through).
bool bootloader_reboot();
