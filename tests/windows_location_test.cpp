// The Windows HID layer's location of a USB device, from location-path
// property values in the form the configuration manager reports them.
#include <gtest/gtest.h>

#include <string>

#include "link/hid_location_win32.h"

namespace {

struct Case {
    const char* what;
    std::string value; // the property's bytes, NULs included
    std::string location;
};

TEST(WindowsUsbLocation, TheDevicesPortPathFromTheParentsLocationPaths)
{
    using namespace std::string_literals;
    const std::string port2 = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)";
    const Case cases[] = {
        {"interface 0 of a composite device",
         port2 + "#USBMI(0)\0ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS02)#USBMI(0)\0\0"s, port2},
        {"interface 1 of the same device: the same location", port2 + "#USBMI(1)\0\0"s, port2},
        {"a single-function device", port2 + "\0ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS02)\0\0"s,
         port2},
        {"behind a hub", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(3)#USBMI(2)\0\0"s,
         "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(3)"},
        {"value without its terminators", port2 + "#USBMI(0)", port2},
        {"no paths", "\0\0"s, ""},
        {"empty value", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(usb_location_from_paths(c.value.data(), c.value.size()), c.location) << c.what;
    EXPECT_EQ(usb_location_from_paths(nullptr, 0), "");
}

} // namespace
