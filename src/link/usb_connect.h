#pragma once

#include <string>
#include <vector>

// The USB side of the link: device choice at start-up.

// The product name of a controller running its bootloader.
constexpr const char* kBootloaderName = "UlvarkBootLoader";

// Finds, opens and prepares the HID device named by `target` ("usb" or
// "usb:<identification string>"). Returns false when the run must end with
// status 1 (its messages printed).
bool usb_connect(const char* target);

// A USB controller the tool would consider, as `zevirez --list` shows it.
struct UsbListing {
    std::string name; // the product name, as usb_connect compares it
    bool named = false;
    std::string location; // empty when the platform does not say
    std::string path;
    int input_length = 0;
    int output_length = 0;
    bool accessible = false; // this user may open it for reading and writing
};

// The HID devices of the controllers' vendor usage, each opened and closed
// again to learn whether it may be used; nothing is sent.
std::vector<UsbListing> usb_list();
// The entry that the target `usb` would take; -1 when none fits, -2 when it
// would refuse several controllers.
int usb_would_choose(const std::vector<UsbListing>& listing);
// What to do about a device this user may not open.
const char* usb_access_hint();

// Makes entry `index`'s report lengths those of the link, resizing the report
// buffers and keeping their contents.
void usb_take_lengths(int index);

// The paths of the devices that were in boot loader mode when usb_connect
// looked, for telling the controller it started from those.
const std::vector<std::string>& usb_bootloaders_at_connect();
