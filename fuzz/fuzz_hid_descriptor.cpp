// HID report descriptors as a device could present them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "link/hid_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly `size` bytes lets the address sanitizer see any read past the end.
    uint8_t* descriptor = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    std::memcpy(descriptor, data, size);
    HidDescriptorSummary summary;
    if (hid_descriptor_parse(descriptor, size, &summary)) {
        // The lengths size the report buffers: never negative, never beyond 16 bits.
        for (int length : {summary.input_length, summary.output_length, summary.feature_length})
            if (length < 0 || length > 65535)
                std::abort();
    }
    std::free(descriptor);
    return 0;
}
