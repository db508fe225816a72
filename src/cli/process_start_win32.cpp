#include "cli/process_start.h"

#include <windows.h>

#include "base/process_guard.h"

namespace {

// Runs on a thread of its own while the tool goes on: it ends the process
// before returning.
BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    if (const char* temp = process_guard_temp_path())
        DeleteFileA(temp);
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    WriteFile(error, kInterruptHint, DWORD(sizeof kInterruptHint - 1), &written, nullptr);
    WriteFile(error, "\r\n", 2, &written, nullptr);
    ExitProcess(1);
}

} // namespace

void process_start() { SetConsoleCtrlHandler(on_console_event, TRUE); }

