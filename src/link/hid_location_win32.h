#pragma once

// The location of a HID interface's USB device, read from the location paths
// that the configuration manager reports for the interface's parent node.
// Platform-free, so that it can be tried on recorded values anywhere.

#include <cstddef>
#include <string>

// `paths` is the property's raw value: NUL-separated paths ending in an empty
// one ("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USBMI(0)\0ACPI(...)...\0\0"),
// `length` bytes, not necessarily terminated. The first path, less the
// interface part a composite device adds; empty when there is none.
std::string usb_location_from_paths(const char* paths, size_t length);
