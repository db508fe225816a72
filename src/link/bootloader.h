#pragma once

// Asks the controller to run its bootloader and waits for the confirmation.
// Returns 1 when the bootloader is confirmed, 0 when not.
int bootloader_start();

// The network form (six attempts, 3 s each).
int bootloader_start_network();
