#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/heap_buffer.h"

constexpr size_t kDownloadStep = 16384;
// Larger downloads are refused as failed reads.
constexpr size_t kMaxDownload = 64u * 1024 * 1024;
// Longer recovery addresses are refused before anything is sent.
constexpr size_t kMaxRecoveryAddress = 2048;

// The downloaded package; `capacity` bytes of buffer, of which `size` hold it.
struct Download {
    HeapBytes buffer;
    size_t size = 0;
    size_t capacity = 0;
    // Why a failed download failed, for a person: the TLS, name, HTTP status
    // or time-out error as the system reports it.
    char reason[256] = {};
};

enum class DownloadResult { received, failed, out_of_memory };

// Fetches `address` over verified HTTPS, directly and uncached, to the end of
// the transfer. A transport failure, an HTTP error status (400 and up) or a
// body past kMaxDownload is a failed read. A non-empty `ca_file` is the only
// trust anchor; empty means the system store.
DownloadResult recovery_download(const char* address, const char* ca_file, Download& out);
