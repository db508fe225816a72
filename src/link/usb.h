#pragma once

#include <string>
#include <vector>

// The USB side of the link: device choice at start-up and the bootloader start.

// Finds, opens and prepares the HID device named by `target` ("usb" or
// "usb:<identification string>"). Returns false when the run must end with
// status 1 (its messages printed).
bool usb_connect(const char* target);

// The USB form of the bootloader start; 1 when confirmed, 0 when not.
int usb_bootloader_start();

// Makes entry `index`'s report lengths those of the link, resizing the report
// buffers and keeping their contents.
void usb_take_lengths(int index);

// The paths of the devices that were in boot loader mode when usb_connect
// looked, for telling the controller it started from those.
const std::vector<std::string>& usb_bootloaders_at_connect();
