#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "package/recovery_download.h"

namespace {

// Always from the server, never from or into the local cache, over TLS.
constexpr DWORD kOpenFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
                             INTERNET_FLAG_SECURE | INTERNET_FLAG_PRAGMA_NOCACHE;
static_assert(kOpenFlags == 0x84800100);

// A dead server must not hold the controller in its bootloader forever.
constexpr DWORD kConnectTimeoutMs = 30000;
constexpr DWORD kReceiveTimeoutMs = 60000;

struct InternetCloser {
    void operator()(void* handle) const { InternetCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;

bool set_timeout(HINTERNET handle, DWORD option, DWORD milliseconds)
{
    return InternetSetOptionA(handle, option, &milliseconds, sizeof milliseconds) != FALSE;
}

// Windows refuses a redirect from HTTPS to plain HTTP, but not every WinINet
// does (wine's follows it): only an answer that came over TLS is taken.
bool fetched_over_tls(HINTERNET request)
{
    std::string url(256, '\0');
    DWORD size = DWORD(url.size());
    if (!InternetQueryOptionA(request, INTERNET_OPTION_URL, url.data(), &size)) {
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return false;
        url.assign(size + 1, '\0');
        size = DWORD(url.size());
        if (!InternetQueryOptionA(request, INTERNET_OPTION_URL, url.data(), &size))
            return false;
    }
    return _strnicmp(url.c_str(), "https://", 8) == 0;
}

// WinINet's own codes (certificate, name, time-out) have their texts in wininet.dll.
DownloadResult failed_with_system_error(Download& out)
{
    const DWORD code = GetLastError();
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        GetModuleHandleA("wininet.dll"), code, 0, out.reason,
                                        sizeof out.reason, nullptr);
    if (length == 0)
        std::snprintf(out.reason, sizeof out.reason, "error %lu", (unsigned long)code);
    // Without the line end the system puts after its texts.
    for (size_t end = std::strlen(out.reason); end > 0 && (out.reason[end - 1] == '\n' ||
                                                           out.reason[end - 1] == '\r');)
        out.reason[--end] = '\0';
    return DownloadResult::failed;
}

} // namespace

// The ca_file setting has no counterpart here: this build trusts the system's
// certificate store, as every program on the machine does.
DownloadResult recovery_download(const char* address, const char* /*ca_file*/, Download& out)
{
    out = {};
    if (!heap_grow(out.buffer, out.capacity, kDownloadStep))
        return DownloadResult::out_of_memory;
    // Plain HTTP is never tried, whatever the address says.
    if (_strnicmp(address, "https://", 8) != 0)
        return DownloadResult::failed;

    // Declared root first: the request handle is closed before it.
    InternetHandle root(InternetOpenA("zevirez", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
    if (!root || !set_timeout(root.get(), INTERNET_OPTION_CONNECT_TIMEOUT, kConnectTimeoutMs) ||
        !set_timeout(root.get(), INTERNET_OPTION_RECEIVE_TIMEOUT, kReceiveTimeoutMs))
        return DownloadResult::failed;
    InternetHandle request(InternetOpenUrlA(root.get(), address, nullptr, 0, kOpenFlags, 0));
    if (!request)
        return failed_with_system_error(out);

    if (!fetched_over_tls(request.get())) {
        std::snprintf(out.reason, sizeof out.reason, "the answer did not come over TLS");
        return DownloadResult::failed;
    }
    // An error page is not a package.
    DWORD status = 0;
    DWORD status_size = sizeof status;
    if (!HttpQueryInfoA(request.get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status,
                        &status_size, nullptr) ||
        status >= 400) {
        std::snprintf(out.reason, sizeof out.reason, "HTTP status %lu", (unsigned long)status);
        return DownloadResult::failed;
    }
    // A body announced too large is refused before it is fetched.
    char length[32] = {};
    DWORD length_size = sizeof length - 1;
    if (HttpQueryInfoA(request.get(), HTTP_QUERY_CONTENT_LENGTH, length, &length_size, nullptr) &&
        std::strtoull(length, nullptr, 10) > kMaxDownload)
        return DownloadResult::failed;

    // To the end of the transfer: a short read is not the end, only an empty one.
    for (;;) {
        // Reads stay kDownloadStep long; the room for one more is what grows.
        if (!heap_grow(out.buffer, out.capacity, out.size + kDownloadStep,
                       kMaxDownload + kDownloadStep))
            return DownloadResult::out_of_memory;
        DWORD got = 0;
        if (!InternetReadFile(request.get(), out.buffer.get() + out.size, DWORD(kDownloadStep), &got))
            return failed_with_system_error(out);
        if (got == 0)
            return DownloadResult::received;
        if (got > kMaxDownload - out.size)
            return DownloadResult::failed;
        out.size += got;
    }
}
