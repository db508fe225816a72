/*
 * Downloads an HTTPS address into a Download buffer through libcurl, which is resolved at run time
 * with dlopen and dlsym. curl_api loads the library and binds its functions once, keeping them in
 * function-local statics. recovery_download then sets up one easy handle that allows only HTTPS,
 * uses no proxy, checks certificates, and limits size and speed, with on_data as the write
 * callback. on_data appends each block to out through the Transfer record and flags an allocation
 * failure, so a failed transfer can be reported as out of memory. The deleters call back through
 * curl_api, so they rely on it having loaded.
 */
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "package/recovery_download.h"

namespace {

// libcurl is loaded when a download starts, not linked: its dependency tree
// (TLS, Kerberos, LDAP, ...) would cost every run of every command several
// milliseconds of dynamic linking before main.
struct CurlApi {
    // load fills each pointer from the libcurl symbol of the same name with a curl_ prefix. Every
    // pointer stays null until then.
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...);
    CURLcode (*easy_perform)(CURL* curl);
    void (*easy_cleanup)(CURL* curl);
    curl_slist* (*slist_append)(curl_slist* list, const char* text);
    void (*slist_free_all)(curl_slist* list);
};

// F is deduced from the field, so one template casts dlsym's result for every member. It returns
// false when the symbol is absent.
template <class F>
bool bind(void* library, const char* name, F& function)
{
    function = reinterpret_cast<F>(dlsym(library, name));
    return function != nullptr;
}

bool load(CurlApi& api)
{
    // RTLD_NOW resolves every symbol when the library loads, so a broken install fails here rather
    // than during a transfer. The && chain stops at the first missing symbol, which leaves the
    // later fields null.
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    return library != nullptr && bind(library, "curl_global_init", api.global_init) &&
           bind(library, "curl_easy_init", api.easy_init) &&
           bind(library, "curl_easy_setopt", api.easy_setopt) &&
           bind(library, "curl_easy_perform", api.easy_perform) &&
           bind(library, "curl_easy_cleanup", api.easy_cleanup) &&
           bind(library, "curl_slist_append", api.slist_append) &&
           bind(library, "curl_slist_free_all", api.slist_free_all);
}

// Null when libcurl cannot be loaded: the download then fails like any other.
const CurlApi* curl_api()
{
    // The statics make loading happen only on the first call. Later calls reuse that answer,
    // including a failure, so an unloadable library is not tried again in the same run.
    static CurlApi api{};
    static const bool loaded = load(api);
    return loaded ? &api : nullptr;
}

struct Transfer {
    Download& out;
    bool out_of_memory = false;
};

// This is libcurl's write callback. Returning anything other than bytes makes libcurl abort the
// transfer, so a block that cannot be stored, or that would pass the limit, ends it.
size_t on_data(char* data, size_t size, size_t count, void* user)
{
    Transfer& t = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    // The check is written as a subtraction so that size + bytes cannot overflow. For example,
    // with 100 bytes of room left, a 200-byte block is refused.
    if (bytes > kMaxDownload - t.out.size)
        return 0;
    const size_t needed = t.out.size + bytes;
    // Only the allocation failure is flagged. The size refusal above is therefore reported as
    // failed, not as out of memory.
    if (!heap_grow(t.out.buffer, t.out.capacity, needed, kMaxDownload)) {
        t.out_of_memory = true;
        return 0;
    }
    std::memcpy(t.out.buffer.get() + t.out.size, data, bytes);
    t.out.size = needed;
    return bytes;
}

// These run only once curl exists, which recovery_download creates after curl_api returned
// non-null.
struct EasyCleanup {
    void operator()(CURL* curl) const { curl_api()->easy_cleanup(curl); }
};
struct ListCleanup {
    void operator()(curl_slist* list) const { curl_api()->slist_free_all(list); }
};

} // namespace

DownloadResult recovery_download(const char* address, const char* ca_file, Download& out)
{
    // Resetting out keeps an earlier download's size and reason from carrying over. The first
    // kDownloadStep bytes are taken before libcurl is even loaded.
    out = {};
    if (!heap_grow(out.buffer, out.capacity, kDownloadStep))
        return DownloadResult::out_of_memory;

    const CurlApi* api = curl_api();
    if (api == nullptr || api->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        std::snprintf(out.reason, sizeof out.reason, "libcurl cannot be loaded");
        return DownloadResult::failed;
    }
    std::unique_ptr<CURL, EasyCleanup> curl(api->easy_init());
    if (!curl)
        return DownloadResult::failed;
    // A null from the first append skips the second. A null list is then taken as out of memory.
    curl_slist* headers = api->slist_append(nullptr, "Pragma: no-cache");
    headers = headers ? api->slist_append(headers, "Cache-Control: no-cache") : nullptr;
    std::unique_ptr<curl_slist, ListCleanup> header_list(headers);
    if (!header_list)
        return DownloadResult::out_of_memory;

    // libcurl is given the addresses of transfer and error. Both live in this frame, so they
    // outlast easy_perform and the handle's cleanup on return.
    Transfer transfer{out};
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    // Named like the library function, so that curl.h's checks of the option
    // value types still apply to every call below.
    const auto curl_easy_setopt = api->easy_setopt;
    // The chain stops at the first option libcurl rejects. These options allow https for the
    // address and every redirect, cap redirects at 10, and make a status of 400 or above a
    // failure. They also refuse a body announced larger than kMaxDownload, and abort a transfer
    // that stays under 1 byte per second for 60 seconds.
    bool set = curl_easy_setopt(c, CURLOPT_URL, address) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_USERAGENT, "zevirez") == CURLE_OK &&
               // An empty proxy also overrides the proxy variables of the environment.
               curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get()) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(kMaxDownload)) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
               // A dead server must not hold the controller in its bootloader forever.
               curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error) == CURLE_OK;
    // ca_file is read, so it must not be null. An empty ca_file keeps libcurl's default store. A
    // non-empty one is set as CAINFO and CAPATH is cleared, so only that file's certificates are
    // trusted.
    if (set && ca_file[0] != '\0') {
        set = curl_easy_setopt(c, CURLOPT_CAINFO, ca_file) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    }
    if (!set)
        return DownloadResult::failed;
    // error holds text only if libcurl wrote a message. out_of_memory comes from on_data, because
    // an aborted write also makes easy_perform fail.
    if (api->easy_perform(c) != CURLE_OK) {
        std::snprintf(out.reason, sizeof out.reason, "%s", error[0] ? error : "transfer failed");
        return transfer.out_of_memory ? DownloadResult::out_of_memory : DownloadResult::failed;
    }
    return DownloadResult::received;
}
