#pragma once

// The network form of the bootloader start (six attempts, 3 s each); true
// when confirmed. The USB form is in usb_bootloader_start.h.
bool bootloader_start_network();

// Asks the controller to leave its bootloader and restart ("RB"). True when
// it answered (on USB: when the exchange went through).
bool bootloader_reboot_network();
bool bootloader_reboot_usb();
