#pragma once

// The USB form of the bootloader start; 1 when confirmed, 0 when not.
int usb_bootloader_start();
