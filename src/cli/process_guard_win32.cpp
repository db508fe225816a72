#include "cli/process_guard.h"

#include <cstring>
#include <set>
#include <string>
#include <windows.h>

namespace {

char g_temp_path[MAX_PATH * 4];
volatile LONG g_has_temp = 0;

// Runs on a thread of its own while the tool goes on: it ends the process
// before returning.
BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    if (g_has_temp)
        DeleteFileA(g_temp_path);
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    WriteFile(error, kInterruptHint, DWORD(sizeof kInterruptHint - 1), &written, nullptr);
    WriteFile(error, "\r\n", 2, &written, nullptr);
    ExitProcess(1);
}

} // namespace

void process_guard_start() { SetConsoleCtrlHandler(on_console_event, TRUE); }

void process_guard_temp_file(const char* path)
{
    g_has_temp = 0;
    if (path == nullptr || std::strlen(path) >= sizeof g_temp_path)
        return;
    std::strcpy(g_temp_path, path);
    g_has_temp = 1;
}

bool process_lock(const char* key)
{
    // Runs in one process (tests) take the same lock more than once.
    static std::set<std::string> held;
    if (held.count(key) != 0)
        return true;
    // Backslashes are not allowed in a mutex name past its namespace.
    std::string name = std::string("zevirez-lock ") + key;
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
    held.insert(key);
    return true;
}
