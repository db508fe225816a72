#include "base/process_guard.h"
#include "base/process_guard_platform.h"

#include <string>
#include <windows.h>

namespace {

// Runs on a thread of its own while the tool goes on: it ends the process
// before returning.
BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    if (g_guard_has_temp)
        DeleteFileA(g_guard_temp_path);
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    WriteFile(error, kInterruptHint, DWORD(sizeof kInterruptHint - 1), &written, nullptr);
    WriteFile(error, "\r\n", 2, &written, nullptr);
    ExitProcess(1);
}

} // namespace

void process_guard_start() { SetConsoleCtrlHandler(on_console_event, TRUE); }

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
