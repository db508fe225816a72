#include "base/process_guard_platform.h"

#include <string>
#include <windows.h>

bool process_lock_platform(const std::string& lock_name)
{
    // Backslashes are not allowed in a mutex name past its namespace.
    std::string name = lock_name;
    for (char& c : name)
        if (c == '\\')
            c = '/';
    if (name.size() > MAX_PATH - 16)
        name.resize(MAX_PATH - 16);
    // The handle stays open: the system closes it when the process ends.
    HANDLE mutex = CreateMutexA(nullptr, FALSE, ("Global\\" + name).c_str());
    if (mutex == nullptr)
        mutex = CreateMutexA(nullptr, FALSE, ("Local\\" + name).c_str());
    if (mutex == nullptr)
        return true;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return false;
    }
    return true;
}
