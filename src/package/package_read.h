#pragma once

#include <cstdint>

#include "base/heap_buffer.h"

// The whole package file at `path`, read and checked (package_check); null
// after the failure line. `size` is its length.
HeapBytes package_read(const char* path, uint64_t& size);
