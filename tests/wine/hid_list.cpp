// Lists the HID interfaces that the Windows HID layer finds, one line each:
// usage page, usage, input, output and feature report lengths, the outcome of
// a short read on the opened interface, and the product string.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "link/hid_platform.h"

int main()
{
    for (const HidInterface& found : hid_platform_list()) {
        std::string product = "-";
        std::u16string units;
        if (hid_platform_product(found.path, units)) {
            product.clear();
            for (char16_t unit : units)
                product += unit < 0x80 ? char(unit) : '?';
        }
        const char* read = "unopened";
        if (HidDevice* device = hid_platform_open(found.path)) {
            std::vector<uint8_t> report(size_t(std::max(1, found.input_length)));
            int got = 0;
            read = hid_platform_read(device, report.data(), int(report.size()), &got, 200)
                       ? "report"
                       : "none";
            hid_platform_close(device);
        }
        std::printf("%04x %04x %d %d %d %s %s\n", found.usage_page, found.usage,
                    found.input_length, found.output_length, found.feature_length, read,
                    product.c_str());
    }
    return 0;
}
