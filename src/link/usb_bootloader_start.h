#pragma once

// The USB form of the bootloader start; true when confirmed.
bool usb_bootloader_start();
