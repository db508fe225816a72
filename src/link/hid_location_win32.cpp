#include "link/hid_location_win32.h"

#include <string_view>

std::string usb_location_from_paths(const char* paths, size_t length)
{
    if (paths == nullptr)
        return {};
    const std::string_view all(paths, length);
    std::string_view first = all.substr(0, all.find('\0'));
    // The interface of a composite device: its functions share the device's port.
    const size_t function = first.rfind("#USBMI(");
    if (function != std::string_view::npos && first.back() == ')' &&
        first.find('#', function + 1) == std::string_view::npos)
        first = first.substr(0, function);
    return std::string(first);
}
