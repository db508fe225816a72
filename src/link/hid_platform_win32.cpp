// HID access through SetupAPI and the HID library.
#include "link/hid_platform.h"

#include <windows.h>

#include <cfgmgr32.h>
#include <setupapi.h>
// This mingw-w64 header declares C functions without C linkage for C++.
extern "C" {
#include <hidsdi.h>
}

#include <cstdlib>
#include <memory>

#include "link/hid_location_win32.h"

// Overlapped, so that a read can be given up after its limit: a synchronous
// ReadFile waits for the next report for ever.
struct HidDevice {
    // Opened with FILE_FLAG_OVERLAPPED; reads and writes share the one event, so a device carries
    // one transfer at a time.
    HANDLE handle;
    HANDLE event; // manual reset, one transfer at a time
};

namespace {

// A write the device never takes is cancelled after this long.
constexpr DWORD kWriteLimitMs = 5000;

HANDLE open_for_query(const std::string& path)
{
    // Access 0 with both share modes: a handle for the HidD_ queries only, asking for no read or
    // write rights.
    return CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       0, nullptr);
}

bool read_caps(HANDLE device, HIDP_CAPS& caps)
{
    // The preparsed data is freed whatever HidP_GetCaps returns.
    PHIDP_PREPARSED_DATA data = nullptr;
    if (!HidD_GetPreparsedData(device, &data))
        return false;
    const NTSTATUS status = HidP_GetCaps(data, &caps);
    HidD_FreePreparsedData(data);
    return status == HIDP_STATUS_SUCCESS;
}

struct FreeDetail {
    void operator()(SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail) const { std::free(detail); }
};

bool interface_path(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& iface, std::string& path,
                    DEVINST& node)
{
    DWORD required = 0;
    // A first call with no buffer only learns the needed size; its failure is expected.
    SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 0, &required, nullptr);
    // Below the fixed part there is no path to read, so the interface is skipped.
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
        return false;
    std::unique_ptr<SP_DEVICE_INTERFACE_DETAIL_DATA_A, FreeDetail> detail(
        static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::calloc(1, required)));
    if (!detail)
        return false;
    // The size of the fixed part only (5 bytes in a 32-bit build), not of the allocation.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    // Filled with the device node, from which usb_location walks to the parent.
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    if (!SetupDiGetDeviceInterfaceDetailA(set, &iface, detail.get(), required, nullptr, &info))
        return false;
    path = detail->DevicePath;
    node = info.DevInst;
    return true;
}

// The HID node's parent is the USB device, or the interface of a composite one.
std::string usb_location(DEVINST hid_node)
{
    DEVINST parent = 0;
    if (CM_Get_Parent(&parent, hid_node, 0) != CR_SUCCESS)
        return {};
    // A property longer than 1024 bytes makes the call fail, leaving the location empty.
    char paths[1024];
    ULONG size = sizeof paths;
    ULONG type = 0;
    if (CM_Get_DevNode_Registry_PropertyA(parent, CM_DRP_LOCATION_PATHS, &type, paths, &size, 0) !=
            CR_SUCCESS ||
        type != REG_MULTI_SZ)
        return {};
    // size now holds the bytes written, which usb_location_from_paths reads without needing a
    // terminator.
    return usb_location_from_paths(paths, size);
}

// done: completed with its byte count; failed: completed with an error; expired: cancelled after
// the limit.
enum class Transfer { done, failed, expired };

Transfer await_transfer(HidDevice* device, OVERLAPPED& overlapped, DWORD limit_ms, DWORD& bytes)
{
    bytes = 0;
    // The event is signalled when the transfer completes, whether at once or later.
    if (WaitForSingleObject(overlapped.hEvent, limit_ms) == WAIT_OBJECT_0)
        return GetOverlappedResult(device->handle, &overlapped, &bytes, FALSE) ? Transfer::done
                                                                               : Transfer::failed;
    // CancelIo cancels the transfers this thread has pending on the handle.
    CancelIo(device->handle);
    // The buffer is the system's until the cancel has landed; a transfer that
    // completed in the meantime counts.
    if (GetOverlappedResult(device->handle, &overlapped, &bytes, TRUE))
        return Transfer::done;
    bytes = 0;
    return Transfer::expired;
}

} // namespace

std::vector<HidInterface> hid_platform_list()
{
    std::vector<HidInterface> found;
    GUID hid_class;
    HidD_GetHidGuid(&hid_class);
    // Only interfaces of present devices are listed.
    HDEVINFO set = SetupDiGetClassDevsA(&hid_class, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return found;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA iface{};
        iface.cbSize = sizeof iface;
        // Enumeration ends at the first index that fails, normally the one past the last
        // interface.
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hid_class, index, &iface))
            break;
        HidInterface entry;
        DEVINST node = 0;
        // Each step that fails skips only this interface: no path, no query handle or no
        // capabilities.
        if (!interface_path(set, iface, entry.path, node))
            continue;
        const HANDLE query = open_for_query(entry.path);
        if (query == INVALID_HANDLE_VALUE)
            continue;
        HIDP_CAPS caps{};
        const bool known = read_caps(query, caps);
        CloseHandle(query);
        if (!known)
            continue;
        entry.usage_page = caps.UsagePage;
        entry.usage = caps.Usage;
        // HidP_GetCaps counts the report-ID byte in these lengths, as HidInterface expects.
        entry.input_length = caps.InputReportByteLength;
        entry.output_length = caps.OutputReportByteLength;
        entry.feature_length = caps.FeatureReportByteLength;
        entry.location = usb_location(node);
        found.push_back(std::move(entry));
    }
    // Freed once the loop is done; every handle opened inside it is already closed.
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

bool hid_platform_product(const std::string& path, std::u16string& units)
{
    const HANDLE query = open_for_query(path);
    if (query == INVALID_HANDLE_VALUE)
        return false;
    // Passed as 256 bytes, since the call takes the buffer size in bytes.
    WCHAR buffer[128] = {}; // 256 bytes
    const bool read = HidD_GetProductString(query, buffer, sizeof buffer);
    CloseHandle(query);
    if (!read)
        return false;
    units.clear();
    // Stops at the first NUL; a full buffer with none gives all 128 units.
    for (WCHAR unit : buffer) {
        if (unit == 0)
            break;
        units.push_back(char16_t(unit));
    }
    return true;
}

HidDevice* hid_platform_open(const std::string& path)
{
    const HANDLE handle =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    // Manual reset and initially clear; the system clears it again as each overlapped transfer
    // starts.
    const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        // The handle is closed so a failed open leaves nothing behind.
        CloseHandle(handle);
        return nullptr;
    }
    return new HidDevice{handle, event};
}

void hid_platform_close(HidDevice* device)
{
    if (device == nullptr)
        return;
    CloseHandle(device->handle);
    CloseHandle(device->event);
    delete device;
}

bool hid_platform_write(HidDevice* device, const uint8_t* report, int length, int* written)
{
    *written = 0;
    if (device == nullptr || length < 0)
        return false;
    OVERLAPPED overlapped{};
    overlapped.hEvent = device->event;
    // A write that completes at once also signals the event, so both outcomes go through
    // await_transfer.
    if (!WriteFile(device->handle, report, DWORD(length), nullptr, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING)
        return false;
    DWORD bytes = 0;
    // Waits at most kWriteLimitMs, after which the write is cancelled.
    switch (await_transfer(device, overlapped, kWriteLimitMs, bytes)) {
    case Transfer::done:
        *written = int(bytes);
        return true;
    case Transfer::expired:
        // Accepted but never sent: the caller sees a short write of 0 bytes.
        return true;
    case Transfer::failed:
        break;
    }
    return false;
}

bool hid_platform_read(HidDevice* device, uint8_t* report, int length, int* read, int timeout_ms)
{
    *read = 0;
    if (device == nullptr || length < 1)
        return false;
    OVERLAPPED overlapped{};
    overlapped.hEvent = device->event;
    if (!ReadFile(device->handle, report, DWORD(length), nullptr, &overlapped)) {
        const DWORD error = GetLastError();
        // ERROR_IO_INCOMPLETE is treated like a pending read.
        if (error != ERROR_IO_PENDING && error != ERROR_IO_INCOMPLETE)
            return false;
    }
    DWORD bytes = 0;
    // An expiry and a failure both return false with *read 0; a report that completed during the
    // cancel still counts as done.
    if (await_transfer(device, overlapped, DWORD(timeout_ms), bytes) != Transfer::done)
        return false;
    *read = int(bytes);
    return true;
}

std::string hid_platform_lock_scope() { return "usb"; }

int hid_platform_flush(HidDevice* device)
{
    // Drops the reports the HID driver has queued for this handle; the call's result is not looked
    // at.
    if (device != nullptr)
        HidD_FlushQueue(device->handle);
    return 0; // the queue does not say how many it held
}
